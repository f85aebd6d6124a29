# Lays out the SDK as a component author receives it (scripts/package copies it to dist/sdk):
#   include/component_contract.h     the contract header
#   sample/                          the sample library, its Microsoft-ABI stubs and the list of
#                                    system functions for an import library
#   component-guide.md, page-api.md  the author's guide and the page's reference
#   README.md                        what is where, and the commands
#   tools/component-tool/            tolvex-component.exe, its probe library and its README
#   tools/page-host/                 tolvex-page.exe and its README
# Everything links to what lies beside it, so the folder stands alone.
#
#   cmake -DSOURCE=<tree> -DOUT=<folder> -DHEADER=<header> -DCOMPONENT_TOOL=<exe>
#         -DPROBE=<dll> -DPAGE_HOST=<exe> -P layout.cmake
foreach(input SOURCE OUT HEADER COMPONENT_TOOL PROBE PAGE_HOST)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "layout.cmake needs -D${input}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/include ${OUT}/sample ${OUT}/tools/component-tool
     ${OUT}/tools/page-host)
file(COPY ${HEADER} DESTINATION ${OUT}/include)
file(GLOB sample_files ${SOURCE}/sdk/sample/*)
file(COPY ${sample_files} DESTINATION ${OUT}/sample)
file(COPY ${COMPONENT_TOOL} ${PROBE} DESTINATION ${OUT}/tools/component-tool)
file(COPY ${PAGE_HOST} DESTINATION ${OUT}/tools/page-host)

# The documents, with their links into the source tree turned into links to what lies beside
# them: the SDK's README and the documents at the top, each tool's README in its folder.
foreach(document sdk/README.md docs/component-guide.md docs/page-api.md
                 tools/component-tool/README.md tools/page-host/README.md)
  file(READ ${SOURCE}/${document} text)
  string(REPLACE "(../../docs/" "(../../" text "${text}")
  string(REPLACE "(../docs/" "(" text "${text}")
  string(REPLACE "(../tools/" "(tools/" text "${text}")
  get_filename_component(name ${document} NAME)
  set(folder ${OUT})
  if(document MATCHES "^tools/")
    get_filename_component(folder ${document} DIRECTORY)
    set(folder ${OUT}/${folder})
  endif()
  file(WRITE ${folder}/${name} "${text}")
endforeach()
