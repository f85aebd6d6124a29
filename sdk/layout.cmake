# Lays out the SDK as a component author receives it (scripts/package copies it to dist/sdk):
#   include/component_contract.h     the contract header
#   sample/                          the sample library, its Microsoft-ABI stubs, the system
#                                    functions' declarations and their lists for import
#                                    libraries (32-bit and 64-bit), a thread that reads a file
#   component-guide.md, page-api.md, the author's guide, the page's reference, and for whoever
#   deployment.md, browsers.md       installs it: origin lists and isolation, which browsers
#   README.md                        what is where, and the commands
#   pages/complete.html              the page reference's complete page, as it stands there
#   plugins/                         the plug-in with the sample built for Microsoft's ABI
#                                    and the host program for isolated components beside it,
#                                    a folder for the page host
#   tools/component-tool/            the checker, its probe library and its README
#   tools/page-host/                 the page host and its README
# One build lays out the programs of its own width: the 64-bit ones carry "64" in their names
# (WIDTH_SUFFIX), so that both widths' layouts go into one folder. Everything links to what
# lies beside it, so the folder stands alone.
#
#   cmake -DSOURCE=<tree> -DOUT=<folder> -DHEADER=<header> -DCOMPONENT_TOOL=<exe>
#         -DPROBE=<dll> -DPAGE_HOST=<exe> -DPLUGIN=<dll> -DSAMPLE=<dll> -DHOST=<exe>
#         -DWIDTH_SUFFIX=<"" or 64>
#         -P layout.cmake
foreach(input SOURCE OUT HEADER COMPONENT_TOOL PROBE PAGE_HOST PLUGIN SAMPLE HOST)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "layout.cmake needs -D${input}=...")
  endif()
endforeach()
if(NOT DEFINED WIDTH_SUFFIX)
  set(WIDTH_SUFFIX "")
endif()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/include ${OUT}/sample ${OUT}/pages ${OUT}/plugins
     ${OUT}/tools/component-tool ${OUT}/tools/page-host)
file(COPY ${HEADER} DESTINATION ${OUT}/include)
file(GLOB sample_files ${SOURCE}/sdk/sample/*)
file(COPY ${sample_files} DESTINATION ${OUT}/sample)
file(COPY_FILE ${COMPONENT_TOOL} ${OUT}/tools/component-tool/tolvex-component${WIDTH_SUFFIX}.exe)
file(COPY_FILE ${PROBE} ${OUT}/tools/component-tool/tolvex-component-probe${WIDTH_SUFFIX}.dll)
file(COPY_FILE ${PAGE_HOST} ${OUT}/tools/page-host/tolvex-page${WIDTH_SUFFIX}.exe)
file(COPY ${PLUGIN} ${SAMPLE} ${HOST} DESTINATION ${OUT}/plugins)

# The documents, with their links into the source tree turned into links to what lies beside
# them: the SDK's README and the documents at the top, each tool's README in its folder.
foreach(document sdk/README.md docs/component-guide.md docs/page-api.md docs/deployment.md
                 docs/browsers.md tools/component-tool/README.md tools/page-host/README.md)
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

# The complete page of the page reference, as it stands there: the html block of its section.
file(READ ${SOURCE}/docs/page-api.md reference)
string(FIND "${reference}" "\n## A complete page\n" section)
if(section LESS 0)
  message(FATAL_ERROR "page-api.md has no section \"A complete page\"")
endif()
string(SUBSTRING "${reference}" ${section} -1 reference)
set(opening "\n```html\n")
string(FIND "${reference}" "${opening}" start)
string(LENGTH "${opening}" opening_length)
math(EXPR start "${start} + ${opening_length}")
string(SUBSTRING "${reference}" ${start} -1 reference)
string(FIND "${reference}" "\n```\n" end)
if(end LESS 0)
  message(FATAL_ERROR "the complete page of page-api.md does not end")
endif()
math(EXPR end "${end} + 1")
string(SUBSTRING "${reference}" 0 ${end} page)
file(WRITE ${OUT}/pages/complete.html "${page}")
