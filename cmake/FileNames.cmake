# The fixed file names of the plug-in and of the companion library it loads from its own folder.
# A 64-bit browser loads only 64-bit libraries, and LoadLibrary of a library of the other
# architecture fails, so the 64-bit product carries names of its own: a 64-bit plug-in never
# finds a 32-bit companion library beside it by mistake, and both products can share a folder.
# Linux keeps the 32-bit Windows names (the module lookup maps ".dll" to ".so").
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TOLVEX_PLUGIN_STEM TolvexNPAPIWin64)
  set(TOLVEX_COMPONENT_STEM TolvexWin64_39)
  # Microsoft's ABI for the same architecture, for the vendor-style components.
  set(TOLVEX_MSVC_TARGET x86_64-pc-windows-msvc)
  set(TOLVEX_MSVC_MACHINE x64)
else()
  set(TOLVEX_PLUGIN_STEM TolvexNPAPIWin32)
  set(TOLVEX_COMPONENT_STEM TolvexWin32_39)
  set(TOLVEX_MSVC_TARGET i686-pc-windows-msvc)
  set(TOLVEX_MSVC_MACHINE x86)
endif()
set(TOLVEX_COMPONENT_FILE ${TOLVEX_COMPONENT_STEM}.dll)

# The SDK's Windows programs (the checker, its probe, the page host) load only libraries of their
# own width, and the SDK ships both widths side by side in one folder: the 64-bit ones carry "64"
# in their names (tolvex-component64.exe, tolvex-component-probe64.dll, tolvex-page64.exe).
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TOLVEX_TOOL_WIDTH_SUFFIX 64)
else()
  set(TOLVEX_TOOL_WIDTH_SUFFIX "")
endif()
set(TOLVEX_PROBE_STEM tolvex-component-probe${TOLVEX_TOOL_WIDTH_SUFFIX})
