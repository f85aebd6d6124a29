// The browser plug-in interface (NPAPI) as this plug-in speaks it: types, the script object
// class table and both function tables. Written from the published description of the
// interface; every table is complete and in the browsers' order, because the field order is
// the binary contract with every browser, including slots this plug-in never calls.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// On 32-bit x86 the caller pops the arguments under __cdecl and the callee does under __stdcall. A
// function put into a table with the wrong convention leaves the stack pointer off after the call,
// so the macro is part of the pointer types below.
#define NP_CALLBACK __cdecl       // every plug-in and browser function, NPClass entries too
#define NP_EXPORT_CALL __stdcall  // the three library exports
#else
#define NP_CALLBACK
#define NP_EXPORT_CALL
#endif

extern "C" {

// One byte wide, and a different type from the C++ bool that the script class functions return.
// Test it for nonzero rather than comparing it with 1.
typedef unsigned char NPBool;
typedef int16_t NPError;
// The same underlying type as NPError, so the compiler cannot tell the two apart: 1 is
// NPERR_GENERIC_ERROR in one and NPRES_NETWORK_ERR in the other.
typedef int16_t NPReason;
typedef char* NPMIMEType;
typedef char NPUTF8;

// The fixed underlying type keeps the constants 16 bits wide, so they pass as NPError results
// without a cast.
enum : NPError {
    NPERR_NO_ERROR = 0,
    NPERR_GENERIC_ERROR = 1,
    NPERR_INVALID_INSTANCE_ERROR = 2,
    NPERR_INVALID_FUNCTABLE_ERROR = 3,
    NPERR_MODULE_LOAD_FAILED_ERROR = 4,
    NPERR_OUT_OF_MEMORY_ERROR = 5,
    NPERR_INVALID_PLUGIN_ERROR = 6,
    NPERR_INVALID_PLUGIN_DIR_ERROR = 7,
    NPERR_INCOMPATIBLE_VERSION_ERROR = 8,
    NPERR_INVALID_PARAM = 9,
    NPERR_INVALID_URL = 10,
    NPERR_FILE_NOT_FOUND = 11,
    NPERR_NO_DATA = 12,
    NPERR_STREAM_NOT_SEEKABLE = 13,
    NPERR_TIME_RANGE_NOT_SUPPORTED = 14,
    NPERR_MALFORMED_SITE = 15,
};

enum : NPReason { NPRES_DONE = 0, NPRES_NETWORK_ERR = 1, NPRES_USER_BREAK = 2 };

// Stream types written into NPP_NewStream's stype.
enum : uint16_t { NP_NORMAL = 1, NP_SEEK = 2, NP_ASFILE = 3, NP_ASFILEONLY = 4 };
// Instance modes given to NPP_New.
enum : uint16_t { NP_EMBED = 1, NP_FULL = 2 };

// Major version in the high byte, minor in the low byte.
enum : uint16_t { NP_VERSION_MAJOR = 0, NP_VERSION_MINOR = 27 };

// The browser owns this pair and hands the same pointer to the calls for one instance. pdata is
// the way back from such a call to the plug-in's own object, so it has to be set in NPP_New and
// not be used after NPP_Destroy.
typedef struct _NPP {
    void* pdata;  // the plug-in's own instance data
    void* ndata;  // the browser's
} NPP_t;
typedef NPP_t* NPP;

typedef struct _NPStream {
    void* pdata;
    void* ndata;
    const char* url;
    // The expected length in bytes, 0 when the browser does not know it; a reader must not take 0
    // for an empty stream.
    uint32_t end;
    uint32_t lastmodified;
    // The pointer the plug-in passed to NPN_GetURLNotify or NPN_PostURLNotify, which ties the
    // stream to its request.
    void* notifyData;
    const char* headers;
} NPStream;

// A linked list ended by a null next. A negative offset counts from the end of the stream: offset
// -100 with length 100 asks for the last 100 bytes.
typedef struct _NPByteRange {
    int32_t offset;
    uint32_t length;
    struct _NPByteRange* next;
} NPByteRange;

// State carried from NPP_Destroy to a later NPP_New for the same page element. The browser takes
// over the block and its buffer, so both must come from NPN_MemAlloc.
typedef struct _NPSavedData {
    int32_t len;
    void* buf;
} NPSavedData;

// Top comes before left and the fields are 16 bits, unlike the Windows RECT (left, top, right,
// bottom, 32 bits each). Copy field by field; a cast between the two would mix up the edges.
typedef struct _NPRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
} NPRect;

typedef struct _NPSize {
    int32_t width;
    int32_t height;
} NPSize;

typedef enum { NPWindowTypeWindow = 1, NPWindowTypeDrawable = 2 } NPWindowType;

// The Windows layout: no toolkit information block.
typedef struct _NPWindow {
    // An HWND when type is NPWindowTypeWindow and an HDC when it is NPWindowTypeDrawable, so read
    // type before using it.
    void* window;
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPRect clipRect;
    NPWindowType type;
} NPWindow;

typedef struct _NPFullPrint {
    // Written by the plug-in: a true value tells the browser that the plug-in has printed the page
    // itself.
    NPBool pluginPrinted;
    NPBool printOne;
    void* platformPrint;
} NPFullPrint;

typedef struct _NPEmbedPrint {
    NPWindow window;
    void* platformPrint;
} NPEmbedPrint;

typedef struct _NPPrint {
    // Selects the live union member: NP_FULL goes with fullPrint, NP_EMBED with embedPrint.
    // Reading the other one would interpret unrelated bytes.
    uint16_t mode;
    union {
        NPFullPrint fullPrint;
        NPEmbedPrint embedPrint;
    } print;
} NPPrint;

typedef void* NPRegion;
// This type and the next stay incomplete: they are used through pointers, so their size and fields
// are not needed.
typedef struct _NPMenu NPMenu;
typedef struct _NPAsyncSurface NPAsyncSurface;

typedef enum {
    NPFocusNext = 0,
    NPFocusPrevious = 1,
} NPFocusDirection;

// The values count up from 1, so NPCoordinateSpaceScreen is 4 and NPCoordinateSpaceFlippedScreen
// is 5. A name inserted in the middle would shift those after it and change what the browser
// understands.
typedef enum {
    NPCoordinateSpacePlugin = 1,
    NPCoordinateSpaceWindow,
    NPCoordinateSpaceFlippedWindow,
    NPCoordinateSpaceScreen,
    NPCoordinateSpaceFlippedScreen,
} NPCoordinateSpace;

typedef enum {
    NPImageFormatBGRA32 = 0x1,
    NPImageFormatBGRX32 = 0x2,
} NPImageFormat;

typedef enum {
    NPNURLVCookie = 501,
    NPNURLVProxy = 502,
} NPNURLVariable;

// What the browser asks of the plug-in (NPP_GetValue).
typedef enum {
    // The variable decides what the untyped result pointer of NPP_GetValue points to, so each
    // answer must be written with exactly the type that belongs to its variable.
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginWindowBool = 3,
    NPPVpluginTransparentBool = 4,
    NPPVjavaClass = 5,
    NPPVpluginWindowSize = 6,
    NPPVpluginTimerInterval = 7,
    // The numbers jump from 7 to 10 here and again further down. They travel over the binary
    // interface, so they are written out and must not be renumbered to close the gaps.
    NPPVpluginScriptableInstance = 10,
    NPPVpluginScriptableIID = 11,
    NPPVjavascriptPushCallerBool = 12,
    NPPVpluginKeepLibraryInMemory = 13,
    NPPVpluginNeedsXEmbed = 14,
    // The answer is an NPObject* carrying one reference for the browser, which releases it later.
    // An object the plug-in also keeps must therefore be retained before it is handed out.
    NPPVpluginScriptableNPObject = 15,
    NPPVformValue = 16,
    NPPVpluginUrlRequestsDisplayedBool = 17,
    NPPVpluginWantsAllNetworkStreams = 18,
    NPPVpluginNativeAccessibleAtkPlugId = 19,
    NPPVpluginCancelSrcStream = 20,
    NPPVsupportsAdvancedKeyHandling = 21,
    NPPVpluginUsesDOMForCursorBool = 22,
    NPPVpluginDrawingModel = 1000,
    NPPVpluginEventModel = 1001,
    NPPVpluginCoreAnimationLayer = 1003,
} NPPVariable;

// What the plug-in asks of the browser (NPN_GetValue).
typedef enum {
    // A separate numbering from NPPVariable: 10 is a service manager here and a scriptable
    // instance there. Since both convert to plain integers, mixing them up asks for something
    // else.
    NPNVxDisplay = 1,
    NPNVxtAppContext = 2,
    NPNVnetscapeWindow = 3,
    NPNVjavascriptEnabledBool = 4,
    NPNVasdEnabledBool = 5,
    NPNVisOfflineBool = 6,
    NPNVserviceManager = 10,
    NPNVDOMElement = 11,
    NPNVDOMWindow = 12,
    NPNVToolkit = 13,
    NPNVSupportsXEmbedBool = 14,
    // The browser retains the returned object for the caller, who must give it back with
    // NPN_ReleaseObject. The same holds for NPNVPluginElementNPObject.
    NPNVWindowNPObject = 15,
    NPNVPluginElementNPObject = 16,
    NPNVSupportsWindowless = 17,
    NPNVprivateModeBool = 18,
    NPNVsupportsAdvancedKeyHandling = 21,
    // The answer is a string in browser memory, which the caller frees with NPN_MemFree.
    NPNVdocumentOrigin = 22,
    NPNVpluginDrawingModel = 1000,
    NPNVsupportsAsyncBitmapSurfaceBool = 2007,
    NPNVsupportsAsyncWindowsDXGISurfaceBool = 2008,
    NPNVpreferredDXGIAdapter = 2009,
} NPNVariable;

// ---- Script objects ----

typedef void* NPIdentifier;

// The length counts bytes, not characters: "né" has length 3. Copy by length and never with
// strlen. In a result handed to the browser the characters must come from NPN_MemAlloc, because
// the receiver frees them through NPN_ReleaseVariantValue.
typedef struct _NPString {
    const NPUTF8* UTF8Characters;  // not zero-terminated
    uint32_t UTF8Length;           // in bytes
} NPString;

// Names the live member of the NPVariant union; void and null have none. A whole number from
// script may arrive as Int32 or as Double depending on the browser, so code that wants a number
// has to accept both.
typedef enum {
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6,
} NPVariantType;

// Declared ahead because NPVariant holds a pointer to it, while its own definition needs NPClass,
// whose function types in turn use NPVariant.
struct NPObject;

// The type and the value must be written together, since releasing the variant acts on the type: a
// stale String or Object tag would free or release whatever the union holds. An all-zero variant
// is Void and owns nothing.
typedef struct _NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
} NPVariant;

struct NPClass;

// Returns storage that begins with the NPObject header, commonly a larger plug-in struct. Whatever
// way it is allocated here, deallocate must undo in the same way.
typedef NPObject*(NP_CALLBACK* NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
// Runs when the last reference is gone, which can be after the instance has ended and invalidate
// has run. It must not rely on instance data still being there.
typedef void(NP_CALLBACK* NPDeallocateFunctionPtr)(NPObject* npobj);
// Comes when the owning instance goes away while script may still hold references. The memory
// stays until deallocate; the object should drop its ties to the instance here.
typedef void(NP_CALLBACK* NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool(NP_CALLBACK* NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
// The arguments belong to the caller: a string has to be copied and an object retained to outlive
// the call. The callee fills result, whose contents then belong to the caller; false reports that
// the call failed.
typedef bool(NP_CALLBACK* NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name,
                                               const NPVariant* args, uint32_t argCount,
                                               NPVariant* result);
typedef bool(NP_CALLBACK* NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args,
                                                      uint32_t argCount, NPVariant* result);
typedef bool(NP_CALLBACK* NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool(NP_CALLBACK* NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name,
                                                    NPVariant* result);
typedef bool(NP_CALLBACK* NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name,
                                                    const NPVariant* value);
typedef bool(NP_CALLBACK* NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
// The callee allocates the identifier array with NPN_MemAlloc and stores its length in count; the
// caller frees the array with NPN_MemFree.
typedef bool(NP_CALLBACK* NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value,
                                                    uint32_t* count);
typedef bool(NP_CALLBACK* NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args,
                                                  uint32_t argCount, NPVariant* result);

// The version says how far a class table may be read. At 2 enumerate is present but construct is
// not; at 3 both are. Read structVersion before touching those two slots in a class that came from
// elsewhere.
enum : uint32_t {
    NP_CLASS_STRUCT_VERSION = 3,  // includes enumerate and construct
    NP_CLASS_STRUCT_VERSION_ENUM = 2,
    NP_CLASS_STRUCT_VERSION_CTOR = 3,
};

struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// The header every script object starts with; the browser fills and counts it.
struct NPObject {
    NPClass* _class;
    // Changed through NPN_RetainObject and NPN_ReleaseObject. Writing it directly would bypass the
    // step that calls deallocate at zero.
    uint32_t referenceCount;
};

// ---- Plug-in functions (the browser calls them) ----

typedef NPError(NP_CALLBACK* NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode,
                                             int16_t argc, char* argn[], char* argv[],
                                             NPSavedData* saved);
typedef NPError(NP_CALLBACK* NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
// Called again whenever the window moves, changes size or is replaced, so an implementation has to
// cope with repeated calls and compare with what it already has.
typedef NPError(NP_CALLBACK* NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
// The plug-in answers through stype with one of the NP_NORMAL to NP_ASFILEONLY values, which
// decides whether data comes through NPP_Write, as a finished file, or both.
typedef NPError(NP_CALLBACK* NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream,
                                                   NPBool seekable, uint16_t* stype);
typedef NPError(NP_CALLBACK* NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream,
                                                       NPReason reason);
// fname is null when the browser could not make the file, so check it before opening.
typedef void(NP_CALLBACK* NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream,
                                                   const char* fname);
// Asked before data is delivered: the result is how many bytes the plug-in can take now. Zero
// delays the delivery and the browser asks again later.
typedef int32_t(NP_CALLBACK* NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
// Returns the number of bytes taken from buffer, and a negative number makes the browser end the
// stream. The buffer belongs to the browser and is valid during the call.
typedef int32_t(NP_CALLBACK* NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset,
                                               int32_t len, void* buffer);
typedef void(NP_CALLBACK* NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
typedef int16_t(NP_CALLBACK* NPP_HandleEventProcPtr)(NPP instance, void* event);
// Ends a request made with one of the Notify functions, on failure as well as on success; reason
// tells which. It is therefore the place to free whatever notifyData points to.
typedef void(NP_CALLBACK* NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason,
                                                void* notifyData);
typedef NPError(NP_CALLBACK* NPP_GetValueProcPtr)(NPP instance, NPPVariable variable,
                                                  void* ret_value);
// The enumerations cross over: the browser reads plug-in settings by NPPVariable but sets its own
// by NPNVariable. The two browser functions NPN_GetValue and NPN_SetValue use them the other way
// round.
typedef NPError(NP_CALLBACK* NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef NPBool(NP_CALLBACK* NPP_GotFocusPtr)(NPP instance, NPFocusDirection direction);
typedef void(NP_CALLBACK* NPP_LostFocusPtr)(NPP instance);
// A plug-in that receives this has to answer with NPN_URLRedirectResponse and the same notifyData;
// until then the redirected request waits.
typedef void(NP_CALLBACK* NPP_URLRedirectNotifyPtr)(NPP instance, const char* url, int32_t status,
                                                    void* notifyData);
// A null site stands for every site, so it has to be handled before the name is compared with
// anything.
typedef NPError(NP_CALLBACK* NPP_ClearSiteDataPtr)(const char* site, uint64_t flags,
                                                   uint64_t maxAge);
// Returns an array of strings ended by a null pointer. The array and each string come from
// NPN_MemAlloc, because the browser frees them.
typedef char**(NP_CALLBACK* NPP_GetSitesWithDataPtr)(void);
typedef void(NP_CALLBACK* NPP_DidCompositePtr)(NPP instance);

typedef struct _NPPluginFuncs {
    // The byte size of the table, by which a browser and a plug-in of different ages agree on how
    // many slots exist. A slot lying beyond the stated size must not be written.
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    // Keeps its place although it is no function: it is slot 11, and without it getvalue would
    // move from slot 12 to 11 and the browser would call the wrong entries from there on.
    void* javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
    NPP_GotFocusPtr gotfocus;
    NPP_LostFocusPtr lostfocus;
    NPP_URLRedirectNotifyPtr urlredirectnotify;
    NPP_ClearSiteDataPtr clearsitedata;
    NPP_GetSitesWithDataPtr getsiteswithdata;
    NPP_DidCompositePtr didComposite;
} NPPluginFuncs;

// ---- Browser functions (the plug-in calls them) ----

typedef void(NP_CALLBACK* NPN_AsyncCallFunction)(void* userData);
typedef void(NP_CALLBACK* NPN_TimerFunction)(NPP npp, uint32_t timerID);

// A null window delivers the data to the plug-in as a new stream; a name such as "_blank" sends it
// to that browser window instead.
typedef NPError(NP_CALLBACK* NPN_GetURLProcPtr)(NPP instance, const char* url, const char* window);
// When file is true, buf holds the path of a file to send rather than the data itself, and len is
// the length of that path.
typedef NPError(NP_CALLBACK* NPN_PostURLProcPtr)(NPP instance, const char* url, const char* window,
                                                 uint32_t len, const char* buf, NPBool file);
typedef NPError(NP_CALLBACK* NPN_RequestReadProcPtr)(NPStream* stream, NPByteRange* rangeList);
typedef NPError(NP_CALLBACK* NPN_NewStreamProcPtr)(NPP instance, NPMIMEType type,
                                                   const char* window, NPStream** stream);
typedef int32_t(NP_CALLBACK* NPN_WriteProcPtr)(NPP instance, NPStream* stream, int32_t len,
                                               void* buffer);
typedef NPError(NP_CALLBACK* NPN_DestroyStreamProcPtr)(NPP instance, NPStream* stream,
                                                       NPReason reason);
typedef void(NP_CALLBACK* NPN_StatusProcPtr)(NPP instance, const char* message);
typedef const char*(NP_CALLBACK* NPN_UserAgentProcPtr)(NPP instance);
// Memory that changes hands with the browser has to come from here and go back through
// NPN_MemFree. The plug-in's own heap may be a different one, and mixing the two corrupts both.
typedef void*(NP_CALLBACK* NPN_MemAllocProcPtr)(uint32_t size);
typedef void(NP_CALLBACK* NPN_MemFreeProcPtr)(void* ptr);
typedef uint32_t(NP_CALLBACK* NPN_MemFlushProcPtr)(uint32_t size);
typedef void(NP_CALLBACK* NPN_ReloadPluginsProcPtr)(NPBool reloadPages);
typedef void*(NP_CALLBACK* NPN_GetJavaEnvProcPtr)(void);
typedef void*(NP_CALLBACK* NPN_GetJavaPeerProcPtr)(NPP instance);
// After NPERR_NO_ERROR the browser reports the end through NPP_URLNotify with the same notifyData.
// After an error no such call follows, so the caller has to free the data itself.
typedef NPError(NP_CALLBACK* NPN_GetURLNotifyProcPtr)(NPP instance, const char* url,
                                                      const char* target, void* notifyData);
typedef NPError(NP_CALLBACK* NPN_PostURLNotifyProcPtr)(NPP instance, const char* url,
                                                       const char* target, uint32_t len,
                                                       const char* buf, NPBool file,
                                                       void* notifyData);
typedef NPError(NP_CALLBACK* NPN_GetValueProcPtr)(NPP instance, NPNVariable variable,
                                                  void* ret_value);
// A boolean setting travels in the pointer value itself, not behind it: null means false, and any
// other pointer, even one to a false variable, means true.
typedef NPError(NP_CALLBACK* NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef void(NP_CALLBACK* NPN_InvalidateRectProcPtr)(NPP instance, NPRect* rect);
typedef void(NP_CALLBACK* NPN_InvalidateRegionProcPtr)(NPP instance, NPRegion region);
typedef void(NP_CALLBACK* NPN_ForceRedrawProcPtr)(NPP instance);
// The same name gives the same identifier each time, so identifiers can be kept and compared as
// plain pointers. They are not freed by the plug-in.
typedef NPIdentifier(NP_CALLBACK* NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
typedef void(NP_CALLBACK* NPN_GetStringIdentifiersProcPtr)(const NPUTF8** names, int32_t nameCount,
                                                           NPIdentifier* identifiers);
typedef NPIdentifier(NP_CALLBACK* NPN_GetIntIdentifierProcPtr)(int32_t intid);
// Ask this before converting an identifier back: NPN_UTF8FromIdentifier suits names and
// NPN_IntFromIdentifier suits integers.
typedef bool(NP_CALLBACK* NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
// Returns a fresh zero-terminated copy that the caller frees with NPN_MemFree.
typedef NPUTF8*(NP_CALLBACK* NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t(NP_CALLBACK* NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
// Calls the class's allocate, fills the header and returns the object with a count of 1. That
// reference belongs to the caller.
typedef NPObject*(NP_CALLBACK* NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject*(NP_CALLBACK* NPN_RetainObjectProcPtr)(NPObject* obj);
typedef void(NP_CALLBACK* NPN_ReleaseObjectProcPtr)(NPObject* obj);
// When this succeeds the result belongs to the caller, who passes it to NPN_ReleaseVariantValue
// once done. The arguments stay the caller's throughout.
typedef bool(NP_CALLBACK* NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName,
                                             const NPVariant* args, uint32_t argCount,
                                             NPVariant* result);
typedef bool(NP_CALLBACK* NPN_InvokeDefaultProcPtr)(NPP npp, NPObject* obj, const NPVariant* args,
                                                    uint32_t argCount, NPVariant* result);
typedef bool(NP_CALLBACK* NPN_EvaluateProcPtr)(NPP npp, NPObject* obj, NPString* script,
                                               NPVariant* result);
typedef bool(NP_CALLBACK* NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                                  NPVariant* result);
typedef bool(NP_CALLBACK* NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                                  const NPVariant* value);
typedef bool(NP_CALLBACK* NPN_RemovePropertyProcPtr)(NPP npp, NPObject* obj,
                                                     NPIdentifier propertyName);
typedef bool(NP_CALLBACK* NPN_HasPropertyProcPtr)(NPP npp, NPObject* obj,
                                                  NPIdentifier propertyName);
typedef bool(NP_CALLBACK* NPN_HasMethodProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName);
// Frees a string's characters or drops one reference to an object, according to the type. Use it
// on results received, not on arguments that belong to someone else.
typedef void(NP_CALLBACK* NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void(NP_CALLBACK* NPN_SetExceptionProcPtr)(NPObject* obj, const NPUTF8* message);
// Each push needs a matching NPN_PopPopupsEnabledState, on early returns too; otherwise the pop-up
// state outlasts the action it was meant for.
typedef void(NP_CALLBACK* NPN_PushPopupsEnabledStateProcPtr)(NPP npp, NPBool enabled);
typedef void(NP_CALLBACK* NPN_PopPopupsEnabledStateProcPtr)(NPP npp);
typedef bool(NP_CALLBACK* NPN_EnumerateProcPtr)(NPP npp, NPObject* obj, NPIdentifier** identifier,
                                                uint32_t* count);
// The way back from a worker thread: func runs later on the browser's main thread, where the other
// browser functions may be called. The instance may end in between, so userData must not depend on
// it blindly.
typedef void(NP_CALLBACK* NPN_PluginThreadAsyncCallProcPtr)(NPP instance,
                                                            NPN_AsyncCallFunction func,
                                                            void* userData);
typedef bool(NP_CALLBACK* NPN_ConstructProcPtr)(NPP npp, NPObject* obj, const NPVariant* args,
                                                uint32_t argCount, NPVariant* result);
// On success value is browser memory for the caller to free with NPN_MemFree, and len gives its
// length; do not count on a closing zero.
typedef NPError(NP_CALLBACK* NPN_GetValueForURLPtr)(NPP npp, NPNURLVariable variable,
                                                    const char* url, char** value, uint32_t* len);
typedef NPError(NP_CALLBACK* NPN_SetValueForURLPtr)(NPP npp, NPNURLVariable variable,
                                                    const char* url, const char* value,
                                                    uint32_t len);
typedef NPError(NP_CALLBACK* NPN_GetAuthenticationInfoPtr)(NPP npp, const char* protocol,
                                                           const char* host, int32_t port,
                                                           const char* scheme, const char* realm,
                                                           char** username, uint32_t* ulen,
                                                           char** password, uint32_t* plen);
// Returns the id that timerFunc receives and NPN_UnscheduleTimer takes. The interval is in
// milliseconds; a repeating timer goes on until it is unscheduled.
typedef uint32_t(NP_CALLBACK* NPN_ScheduleTimerPtr)(NPP instance, uint32_t interval, NPBool repeat,
                                                    NPN_TimerFunction timerFunc);
typedef void(NP_CALLBACK* NPN_UnscheduleTimerPtr)(NPP instance, uint32_t timerID);
typedef NPError(NP_CALLBACK* NPN_PopUpContextMenuPtr)(NPP instance, NPMenu* menu);
typedef NPBool(NP_CALLBACK* NPN_ConvertPointPtr)(NPP instance, double sourceX, double sourceY,
                                                 NPCoordinateSpace sourceSpace, double* destX,
                                                 double* destY, NPCoordinateSpace destSpace);
typedef NPBool(NP_CALLBACK* NPN_HandleEventPtr)(NPP instance, void* event, NPBool handled);
typedef NPBool(NP_CALLBACK* NPN_UnfocusInstancePtr)(NPP instance, NPFocusDirection direction);
typedef void(NP_CALLBACK* NPN_URLRedirectResponsePtr)(NPP instance, void* notifyData, NPBool allow);
typedef NPError(NP_CALLBACK* NPN_InitAsyncSurfacePtr)(NPP instance, NPSize* size,
                                                      NPImageFormat format, void* initData,
                                                      NPAsyncSurface* surface);
typedef NPError(NP_CALLBACK* NPN_FinalizeAsyncSurfacePtr)(NPP instance, NPAsyncSurface* surface);
typedef void(NP_CALLBACK* NPN_SetCurrentAsyncSurfacePtr)(NPP instance, NPAsyncSurface* surface,
                                                         NPRect* changed);

typedef struct _NPNetscapeFuncs {
    // Filled in by the browser, and older ones state a smaller size. Check it before reading a
    // late slot: on 32-bit, pluginthreadasynccall starts at 4 + 43 * 4 = 176, so it exists only if
    // size is at least 180.
    uint16_t size;
    uint16_t version;
    NPN_GetURLProcPtr geturl;
    NPN_PostURLProcPtr posturl;
    NPN_RequestReadProcPtr requestread;
    NPN_NewStreamProcPtr newstream;
    NPN_WriteProcPtr write;
    NPN_DestroyStreamProcPtr destroystream;
    NPN_StatusProcPtr status;
    NPN_UserAgentProcPtr uagent;
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_MemFlushProcPtr memflush;
    NPN_ReloadPluginsProcPtr reloadplugins;
    NPN_GetJavaEnvProcPtr getJavaEnv;
    NPN_GetJavaPeerProcPtr getJavaPeer;
    NPN_GetURLNotifyProcPtr geturlnotify;
    NPN_PostURLNotifyProcPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPN_SetValueProcPtr setvalue;
    NPN_InvalidateRectProcPtr invalidaterect;
    NPN_InvalidateRegionProcPtr invalidateregion;
    NPN_ForceRedrawProcPtr forceredraw;
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_GetStringIdentifiersProcPtr getstringidentifiers;
    NPN_GetIntIdentifierProcPtr getintidentifier;
    NPN_IdentifierIsStringProcPtr identifierisstring;
    NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
    NPN_IntFromIdentifierProcPtr intfromidentifier;
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_InvokeProcPtr invoke;
    NPN_InvokeDefaultProcPtr invokeDefault;
    NPN_EvaluateProcPtr evaluate;
    NPN_GetPropertyProcPtr getproperty;
    NPN_SetPropertyProcPtr setproperty;
    NPN_RemovePropertyProcPtr removeproperty;
    NPN_HasPropertyProcPtr hasproperty;
    NPN_HasMethodProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    NPN_SetExceptionProcPtr setexception;
    NPN_PushPopupsEnabledStateProcPtr pushpopupsenabledstate;
    NPN_PopPopupsEnabledStateProcPtr poppopupsenabledstate;
    NPN_EnumerateProcPtr enumerate;
    NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
    NPN_ConstructProcPtr construct;
    NPN_GetValueForURLPtr getvalueforurl;
    NPN_SetValueForURLPtr setvalueforurl;
    NPN_GetAuthenticationInfoPtr getauthenticationinfo;
    NPN_ScheduleTimerPtr scheduletimer;
    NPN_UnscheduleTimerPtr unscheduletimer;
    NPN_PopUpContextMenuPtr popupcontextmenu;
    NPN_ConvertPointPtr convertpoint;
    NPN_HandleEventPtr handleevent;
    NPN_UnfocusInstancePtr unfocusinstance;
    NPN_URLRedirectResponsePtr urlredirectresponse;
    NPN_InitAsyncSurfacePtr initasyncsurface;
    NPN_FinalizeAsyncSurfacePtr finalizeasyncsurface;
    NPN_SetCurrentAsyncSurfacePtr setcurrentasyncsurface;
} NPNetscapeFuncs;

// The library exports. On Windows a browser asks for the plug-in table with NP_GetEntryPoints
// and then hands over its own with NP_Initialize; a Unix browser reads the MIME description
// and the plug-in's texts first, and NP_Initialize takes both tables at once.
typedef NPError(NP_EXPORT_CALL* NP_GetEntryPointsFunc)(NPPluginFuncs* pluginFuncs);
#if defined(_WIN32)
typedef NPError(NP_EXPORT_CALL* NP_InitializeFunc)(NPNetscapeFuncs* browserFuncs);
#else
typedef NPError(NP_EXPORT_CALL* NP_InitializeFunc)(NPNetscapeFuncs* browserFuncs,
                                                   NPPluginFuncs* pluginFuncs);
typedef const char*(NP_EXPORT_CALL* NP_GetMIMEDescriptionFunc)(void);
typedef NPError(NP_EXPORT_CALL* NP_GetValueFunc)(void* future, NPPVariable variable, void* value);
#endif
// Comes once the instances are gone, before the library may be unloaded. Nothing that could still
// call into the plug-in, such as a thread, may outlive it.
typedef NPError(NP_EXPORT_CALL* NP_ShutdownFunc)(void);

}  // extern "C"

// The layout that browsers rely on. Pointer-sized slots lie one pointer apart on every build;
// the absolute offsets are pinned for the 32-bit Windows product.
static_assert(sizeof(NPString) == 2 * sizeof(void*));
// The type takes 4 bytes, and the union starts at 8 because its double needs 8-byte alignment, or
// on 64-bit its pointers do too.
static_assert(offsetof(NPVariant, value) == 8);
// The two 16-bit fields fill 4 bytes. A 32-bit build puts the first pointer right after them, a
// 64-bit build pads to 8.
static_assert(offsetof(NPPluginFuncs, newp) == 4 || offsetof(NPPluginFuncs, newp) == 8);
static_assert(offsetof(NPPluginFuncs, destroy) - offsetof(NPPluginFuncs, newp) == sizeof(void*));
static_assert(offsetof(NPNetscapeFuncs, geturl) == 4 || offsetof(NPNetscapeFuncs, geturl) == 8);
// There are 58 slots, so the last starts 57 pointers after the first. Adding or dropping a slot in
// between breaks this check, but swapping two would pass it.
static_assert(offsetof(NPNetscapeFuncs, setcurrentasyncsurface) -
                  offsetof(NPNetscapeFuncs, geturl) ==
              57 * sizeof(void*));
// Four bytes of version and 12 pointers: 4 + 48 = 52 on 32-bit. On 64-bit the version is padded to
// a full pointer, giving 13 * 8 = 104.
static_assert(sizeof(NPClass) == 4 + 12 * sizeof(void*) || sizeof(NPClass) == 13 * sizeof(void*));
#if defined(_WIN32) && defined(__i386__)
static_assert(sizeof(void*) == 4);
static_assert(sizeof(NPString) == 8);
static_assert(sizeof(NPVariant) == 16 && offsetof(NPVariant, value) == 8);
static_assert(sizeof(NPObject) == 8);
static_assert(sizeof(NPPluginFuncs) == 4 + 20 * 4);
static_assert(offsetof(NPPluginFuncs, newp) == 4);
// Slots count from 0 after the 4 header bytes, so getvalue, the thirteenth, lies at 52. The checks
// in the middle of the tables catch swapped or missing entries that the total size alone would not
// show.
static_assert(offsetof(NPPluginFuncs, getvalue) == 4 + 12 * 4);
static_assert(offsetof(NPPluginFuncs, didComposite) == 4 + 19 * 4);
static_assert(sizeof(NPNetscapeFuncs) == 4 + 58 * 4);
static_assert(offsetof(NPNetscapeFuncs, geturl) == 4);
static_assert(offsetof(NPNetscapeFuncs, memalloc) == 4 + 8 * 4);
static_assert(offsetof(NPNetscapeFuncs, getstringidentifier) == 4 + 21 * 4);
static_assert(offsetof(NPNetscapeFuncs, createobject) == 4 + 27 * 4);
static_assert(offsetof(NPNetscapeFuncs, invoke) == 4 + 30 * 4);
static_assert(offsetof(NPNetscapeFuncs, setexception) == 4 + 39 * 4);
static_assert(offsetof(NPNetscapeFuncs, pluginthreadasynccall) == 4 + 43 * 4);
static_assert(sizeof(NPClass) == 52);
// Five 4-byte fields make 20, the four 16-bit edges of clipRect add 8 and the type another 4.
static_assert(sizeof(NPWindow) == 32);
#endif
