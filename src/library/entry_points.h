// The library's three exports and the plug-in functions the browser calls per instance.
#pragma once

#include "npapi/npapi.h"

#if defined(_WIN32)
#define TOLVEX_EXPORT  // exported undecorated through the .def file
#else
#define TOLVEX_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
TOLVEX_EXPORT NPError NP_EXPORT_CALL NP_GetEntryPoints(NPPluginFuncs* pluginFuncs);
#if defined(_WIN32)
TOLVEX_EXPORT NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* browserFuncs);
#else
// The Unix form: the browser's table and the plug-in table to fill, as NP_GetEntryPoints fills
// it; without a plug-in table only the browser's is kept.
TOLVEX_EXPORT NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* browserFuncs,
                                                   NPPluginFuncs* pluginFuncs = nullptr);
// "MIME type::description", read by Unix browsers before anything else.
TOLVEX_EXPORT const char* NP_EXPORT_CALL NP_GetMIMEDescription(void);
// The plug-in's name and description, asked for before NP_Initialize (no instance yet).
TOLVEX_EXPORT NPError NP_EXPORT_CALL NP_GetValue(void* future, NPPVariable variable, void* value);
#endif
TOLVEX_EXPORT NPError NP_EXPORT_CALL NP_Shutdown(void);
}

namespace tolvex {

NPError NP_CALLBACK NPP_New(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                            char* argn[], char* argv[], NPSavedData* saved);
NPError NP_CALLBACK NPP_Destroy(NPP instance, NPSavedData** save);
NPError NP_CALLBACK NPP_SetWindow(NPP instance, NPWindow* window);
NPError NP_CALLBACK NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                  uint16_t* stype);
NPError NP_CALLBACK NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason);
void NP_CALLBACK NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname);
int32_t NP_CALLBACK NPP_WriteReady(NPP instance, NPStream* stream);
int32_t NP_CALLBACK NPP_Write(NPP instance, NPStream* stream, int32_t offset, int32_t len,
                              void* buffer);
void NP_CALLBACK NPP_Print(NPP instance, NPPrint* platformPrint);
int16_t NP_CALLBACK NPP_HandleEvent(NPP instance, void* event);
void NP_CALLBACK NPP_URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData);
NPError NP_CALLBACK NPP_GetValue(NPP instance, NPPVariable variable, void* value);
NPError NP_CALLBACK NPP_SetValue(NPP instance, NPNVariable variable, void* value);

// NP_Initialize's check of the browser's table, which is kept when accepted.
NPError acceptBrowserFuncs(NPNetscapeFuncs* browserFuncs);

// What NPP_WriteReady answers: the plug-in takes any amount and drops it.
inline constexpr int32_t kWriteReadyBytes = 0x0FFFFFFF;
// The plug-in table version written by NP_GetEntryPoints.
inline constexpr uint16_t kPluginFuncsVersion = 22;

}  // namespace tolvex
