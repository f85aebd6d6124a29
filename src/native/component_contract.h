/*
 * The binary contract between the plug-in (the host) and a native component library: the
 * library's exports, the component object with its three operation tables, the host's tables,
 * the host information block and the native value record.
 *
 * Components are built with Microsoft's compiler, the plug-in with GCC, so nothing here is a
 * C++ class: every table is a plain struct of function pointers with an explicit calling
 * convention, and every object is a struct whose table pointers sit at fixed offsets. The
 * header stands alone (C11 or C++, nothing but <stdint.h> and <stddef.h>), so a component
 * author can build against it and nothing else.
 *
 * Widths. Every table entry and every table pointer is one pointer wide, so on every build the
 * entries of a table, and the table pointers of an object, lie one pointer width apart, and
 * the count of a String or WideString follows its pointer. The contract fixes two widths:
 *
 *                                          32-bit          64-bit
 *   table entries, table pointers apart    4               8
 *   ComponentObject tables at              0, 4, 8 (12)    0, 8, 16 (24)
 *   String, WideString count at            4               8
 *   HostInfo version, userAgent, kind      0, 4, 8 (12)    0, 8, 16 (24, 4 bytes of padding)
 *   IInterface part after table pointer    4               8
 *   QueryHostInterface, CallFunction at    44, 64          88, 128
 *   NativeValue, type code at              48, 44          48, 44
 *
 * The blocks at the end pin both. NativeValue is 48 bytes on every width: at 8-byte pointers
 * the payload union is 40 bytes and 4 reserved bytes follow it. The standard-call annotation
 * means something only on 32-bit x86; x86-64 Windows has one calling convention, which the
 * macro leaves to the compiler.
 *
 * Conventions of every table entry:
 *  - TOLVEX_STDCALL (the callee removes the arguments);
 *  - the first parameter is the address of the table pointer through which the entry was
 *    found (the interface struct below), then the operation's own parameters;
 *  - entry 0 is a placeholder that the other side never calls;
 *  - a boolean result is one byte (NativeBool), wide text is zero-terminated UTF-16.
 */
#ifndef TOLVEX_NATIVE_COMPONENT_CONTRACT_H
#define TOLVEX_NATIVE_COMPONENT_CONTRACT_H

#include <stddef.h>
#include <stdint.h>

/* ---- Language and calling-convention glue ---- */

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define TOLVEX_STDCALL __stdcall
#define TOLVEX_CDECL __cdecl
#else
#define TOLVEX_STDCALL
#define TOLVEX_CDECL
#endif

#ifdef __cplusplus
#define TOLVEX_CONTRACT_ASSERT(condition, message) static_assert(condition, message)
#define TOLVEX_CONTRACT_CAST(type, value) reinterpret_cast<type>(value)
#define TOLVEX_CONTRACT_FROM_VOID(type, value) static_cast<type>(value)
#define TOLVEX_CONTRACT_NULL nullptr
#define TOLVEX_CONTRACT_BEGIN extern "C" {
#define TOLVEX_CONTRACT_END }
#else
#define TOLVEX_CONTRACT_ASSERT(condition, message) _Static_assert(condition, message)
#define TOLVEX_CONTRACT_CAST(type, value) ((type)(value))
#define TOLVEX_CONTRACT_FROM_VOID(type, value) ((type)(value))
#define TOLVEX_CONTRACT_NULL NULL
#define TOLVEX_CONTRACT_BEGIN
#define TOLVEX_CONTRACT_END
#endif

/* The pointer width, whose figures the blocks at the end pin. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define TOLVEX_CONTRACT_32BIT 1
#define TOLVEX_CONTRACT_64BIT 0
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#define TOLVEX_CONTRACT_32BIT 0
#define TOLVEX_CONTRACT_64BIT 1
#else
#error "the component contract is defined for 32-bit and 64-bit pointers"
#endif

TOLVEX_CONTRACT_BEGIN

/* One 16-bit UTF-16 code unit: char16_t for C++ code, the same width as uint16_t for C. */
#ifdef __cplusplus
typedef char16_t NativeChar;
#else
typedef uint16_t NativeChar;
#endif

/* A boolean as it crosses the border: one byte, zero false, anything else true. */
typedef uint8_t NativeBool;

/* ---- Native value record ---- */

/* Type codes of NativeValue.type. Codes not listed (9, 10, 17, 18, 21, 24 and above) are
 * carried but neither made nor converted by the host. */
#define TOLVEX_NATIVE_TYPES(X) \
    X(Empty, 0)                \
    X(Null, 1)                 \
    X(Int16, 2)                \
    X(Int32, 3)                \
    X(Float32, 4)              \
    X(Float64, 5)              \
    X(Date, 6)                 \
    X(Time, 7)                 \
    X(String, 8)               \
    X(Boolean, 11)             \
    X(ValueRef, 12)            \
    X(Int8, 13)                \
    X(UInt8, 14)               \
    X(UInt16, 15)              \
    X(UInt32, 16)              \
    X(Int, 19)                 \
    X(UInt, 20)                \
    X(WideString, 22)          \
    X(Blob, 23)

#ifdef __cplusplus
#define TOLVEX_NATIVE_TYPE_ENUMERATOR(name, code) name = code,
enum class NativeType : uint16_t { TOLVEX_NATIVE_TYPES(TOLVEX_NATIVE_TYPE_ENUMERATOR) };
typedef NativeType NativeTypeCode;
#else
#define TOLVEX_NATIVE_TYPE_ENUMERATOR(name, code) NativeType_##name = code,
enum NativeType { TOLVEX_NATIVE_TYPES(TOLVEX_NATIVE_TYPE_ENUMERATOR) };
typedef uint16_t NativeTypeCode;
#endif
#undef TOLVEX_NATIVE_TYPE_ENUMERATOR

/* Type Time: the runtime's broken-down calendar time, nine 32-bit fields in this order. */
typedef struct NativeTime {
    int32_t seconds;
    int32_t minutes;
    int32_t hours;
    int32_t dayOfMonth; /* 1-31 */
    int32_t month;      /* 0-11 */
    int32_t year;       /* years since 1900 */
    int32_t weekday;    /* 0-6, Sunday 0 */
    int32_t dayOfYear;  /* 0-365 */
    int32_t daylightSaving;
} NativeTime;

/* Type String: 8-bit characters (UTF-8 to the host), counted, not terminated. */
typedef struct NativeString {
    char* data;
    uint32_t length; /* bytes */
} NativeString;

/* Type WideString: UTF-16 code units; the count leaves out the zero unit that ends the
 * buffer. */
typedef struct NativeWideString {
    NativeChar* data;
    uint32_t length; /* code units, without the terminator */
} NativeWideString;

struct NativeValue;

typedef union NativeValuePayload {
    int8_t int8Value;     /* Int8 */
    uint8_t uint8Value;   /* UInt8 */
    int16_t int16Value;   /* Int16 */
    uint16_t uint16Value; /* UInt16 */
    int32_t int32Value;   /* Int32, Int */
    uint32_t uint32Value; /* UInt32, UInt */
    float float32Value;   /* Float32 */
    double float64Value;  /* Float64 */
    double dateValue;     /* Date: OLE automation date */
    NativeBool boolValue; /* Boolean */
    NativeTime timeValue; /* Time */
    NativeString stringValue;
    NativeWideString wideStringValue;
    struct NativeValue* valueRef; /* ValueRef */
    void* blob;                   /* Blob: bytes the host never touches */
} NativeValuePayload;

/* 48 bytes; the parameters of a call lie in consecutive records. Bytes 36-43 and 46-47 are
 * reserved (zero in records the host makes); with 8-byte alignment of double the payload
 * union's tail padding takes the first four reserved bytes. */
typedef struct NativeValue {
    NativeValuePayload value;
    uint8_t reserved[44 - sizeof(NativeValuePayload)];
    NativeTypeCode type;
    uint16_t reservedTail;
} NativeValue;

/* ---- Host information block (IPlatformInfoN GetHostInfo) ---- */

/* Two text pointers and the kind: 12 bytes in the 32-bit contract, 24 in the 64-bit one. */
typedef struct HostInfo {
    const NativeChar* version;   /* the page's answer to "getVersion" */
    const NativeChar* userAgent; /* the page's answer to "getUserAgent" */
    int32_t applicationKind;     /* always 2 */
} HostInfo;

/* ---- Interfaces: each is the address of one table pointer ---- */

typedef struct IComponentLifecycle IComponentLifecycle;
typedef struct IComponentMembers IComponentMembers;
typedef struct IComponentLocale IComponentLocale;
typedef struct IAddInDefBase IAddInDefBase;
typedef struct IAddInDefBaseEx IAddInDefBaseEx;
typedef struct IMemoryManager IMemoryManager;
typedef struct IPlatformInfoN IPlatformInfoN;
typedef struct IMsgBoxN IMsgBoxN;

/* The empty base of IPlatformInfoN and IMsgBoxN. It has no operations and no data; the
 * host's QueryHostInterface answers the address of this part, which in the component
 * compiler's layout lies right after the interface's table pointer. Never dereferenced. */
typedef struct IInterface IInterface;

/* Entry 0 of every table: the owner's own slot (a destructor in the component compiler's
 * tables). The other side never calls it. */
typedef void(TOLVEX_STDCALL* PlaceholderEntry)(void* self);

/* ---- Component tables (one table pointer each in ComponentObject) ---- */

typedef struct IComponentLifecycleTable {
    PlaceholderEntry placeholder;                                     /* 0 */
    NativeBool(TOLVEX_STDCALL* Initialize)(IComponentLifecycle* self, /* 1 */
                                           IAddInDefBase* host);
    NativeBool(TOLVEX_STDCALL* AttachMemoryManager)(IComponentLifecycle* self, /* 2 */
                                                    IMemoryManager* memory);
    int32_t(TOLVEX_STDCALL* GetComponentVersion)(IComponentLifecycle* self); /* 3 */
    void(TOLVEX_STDCALL* Shutdown)(IComponentLifecycle* self);               /* 4 */
} IComponentLifecycleTable;

typedef struct IComponentMembersTable {
    PlaceholderEntry placeholder; /* 0 */
    /* 1: the text must come from the host's IMemoryManager Allocate; the host frees it. */
    NativeBool(TOLVEX_STDCALL* GetExtensionName)(IComponentMembers* self, NativeChar** name);
    int32_t(TOLVEX_STDCALL* GetPropertyCount)(IComponentMembers* self); /* 2 */
    /* 3: index, or -1 for an unknown name. */
    int32_t(TOLVEX_STDCALL* LookupProperty)(IComponentMembers* self, const NativeChar* name);
    /* 4: never null; the text stays the component's. */
    const NativeChar*(TOLVEX_STDCALL* PropertyNameAt)(IComponentMembers* self, int32_t index,
                                                      int32_t selector);
    NativeBool(TOLVEX_STDCALL* ReadProperty)(IComponentMembers* self, int32_t index, /* 5 */
                                             NativeValue* value);
    NativeBool(TOLVEX_STDCALL* WriteProperty)(IComponentMembers* self, int32_t index, /* 6 */
                                              NativeValue* value);
    NativeBool(TOLVEX_STDCALL* IsPropertyReadable)(IComponentMembers* self, int32_t index); /* 7 */
    NativeBool(TOLVEX_STDCALL* IsPropertyWritable)(IComponentMembers* self, int32_t index); /* 8 */
    int32_t(TOLVEX_STDCALL* GetMethodCount)(IComponentMembers* self);                       /* 9 */
    int32_t(TOLVEX_STDCALL* LookupMethod)(IComponentMembers* self, const NativeChar* name); /* 10 */
    const NativeChar*(TOLVEX_STDCALL* MethodNameAt)(IComponentMembers* self, int32_t index, /* 11 */
                                                    int32_t selector);
    int32_t(TOLVEX_STDCALL* GetParameterCount)(IComponentMembers* self, int32_t method); /* 12 */
    NativeBool(TOLVEX_STDCALL* GetParameterDefault)(IComponentMembers* self,             /* 13 */
                                                    int32_t method, int32_t parameter,
                                                    NativeValue* value);
    NativeBool(TOLVEX_STDCALL* HasReturnValue)(IComponentMembers* self, int32_t method); /* 14 */
    /* 15: parameters is null when count is 0. */
    NativeBool(TOLVEX_STDCALL* CallProcedure)(IComponentMembers* self, int32_t method,
                                              NativeValue* parameters, int32_t count);
    NativeBool(TOLVEX_STDCALL* CallFunction)(IComponentMembers* self, int32_t method, /* 16 */
                                             NativeValue* result, NativeValue* parameters,
                                             int32_t count);
} IComponentMembersTable;

typedef struct IComponentLocaleTable {
    PlaceholderEntry placeholder;                                                          /* 0 */
    void(TOLVEX_STDCALL* SetLocaleName)(IComponentLocale* self, const NativeChar* locale); /* 1 */
} IComponentLocaleTable;

struct IComponentLifecycle {
    const IComponentLifecycleTable* table;
};
struct IComponentMembers {
    const IComponentMembersTable* table;
};
struct IComponentLocale {
    const IComponentLocaleTable* table;
};

/* What GetClassObject hands out: three table pointers, one pointer width apart (offsets 0, 4
 * and 8 in the 32-bit contract, 0, 8 and 16 in the 64-bit one). A component's own data may
 * follow them. */
typedef struct ComponentObject {
    IComponentLifecycle lifecycle; /* first */
    IComponentMembers members;     /* one pointer width in */
    IComponentLocale locale;       /* two pointer widths in */
} ComponentObject;

/* ---- Host tables ---- */

typedef struct IAddInDefBaseTable {
    PlaceholderEntry placeholder; /* 0: the host's destructor slot */
    /* 1: the code is 16 bits wide, passed in a 32-bit argument slot. */
    NativeBool(TOLVEX_STDCALL* AddError)(IAddInDefBase* self, uint16_t code,
                                         const NativeChar* source, const NativeChar* description,
                                         int32_t status);
    /* 2: errorDescription is never touched. */
    NativeBool(TOLVEX_STDCALL* Read)(IAddInDefBase* self, const NativeChar* name,
                                     NativeValue* value, int32_t* errorCode,
                                     NativeChar** errorDescription);
    NativeBool(TOLVEX_STDCALL* Write)(IAddInDefBase* self, const NativeChar* name, /* 3 */
                                      NativeValue* value);
    NativeBool(TOLVEX_STDCALL* RegisterProfileAs)(IAddInDefBase* self, /* 4 */
                                                  const NativeChar* profile);
    NativeBool(TOLVEX_STDCALL* SetEventBufferDepth)(IAddInDefBase* self, int32_t depth);     /* 5 */
    int32_t(TOLVEX_STDCALL* GetEventBufferDepth)(IAddInDefBase* self);                       /* 6 */
    NativeBool(TOLVEX_STDCALL* ExternalEvent)(IAddInDefBase* self, const NativeChar* source, /* 7 */
                                              const NativeChar* message, const NativeChar* data);
    void(TOLVEX_STDCALL* CleanEventBuffer)(IAddInDefBase* self);                            /* 8 */
    NativeBool(TOLVEX_STDCALL* SetStatusLine)(IAddInDefBase* self, const NativeChar* text); /* 9 */
    void(TOLVEX_STDCALL* ResetStatusLine)(IAddInDefBase* self);                             /* 10 */
} IAddInDefBaseTable;

/* Interface ids of QueryHostInterface. */
#define TOLVEX_HOST_INTERFACE_MSGBOX 0
#define TOLVEX_HOST_INTERFACE_PLATFORM_INFO 1

/* Entries 0-10 are IAddInDefBase's; the interface a component receives in Initialize is
 * always this extended form. */
typedef struct IAddInDefBaseExTable {
    IAddInDefBaseTable base; /* 0-10 */
    /* 11: the IInterface part of the requested interface, or null for an unknown id. */
    IInterface*(TOLVEX_STDCALL* QueryHostInterface)(IAddInDefBaseEx* self, int32_t id);
} IAddInDefBaseExTable;

typedef struct IMemoryManagerTable {
    PlaceholderEntry placeholder; /* 0: the host's destructor slot */
    /* 1: a null address answers false. */
    NativeBool(TOLVEX_STDCALL* Allocate)(IMemoryManager* self, void** block, uint32_t size);
    /* 2: the caller's pointer is left as it was. */
    void(TOLVEX_STDCALL* Free)(IMemoryManager* self, void** block);
} IMemoryManagerTable;

typedef struct IPlatformInfoNTable {
    const HostInfo*(TOLVEX_STDCALL* GetHostInfo)(IPlatformInfoN* self); /* 0 */
} IPlatformInfoNTable;

typedef struct IMsgBoxNTable {
    NativeBool(TOLVEX_STDCALL* ShowQueryBox)(IMsgBoxN* self, const NativeChar* question, /* 0 */
                                             NativeValue* answer);
    NativeBool(TOLVEX_STDCALL* ShowMessageBox)(IMsgBoxN* self, const NativeChar* message); /* 1 */
} IMsgBoxNTable;

struct IAddInDefBase {
    const IAddInDefBaseTable* table;
};
struct IAddInDefBaseEx {
    const IAddInDefBaseExTable* table;
};
struct IMemoryManager {
    const IMemoryManagerTable* table;
};
struct IPlatformInfoN {
    const IPlatformInfoNTable* table;
};
struct IMsgBoxN {
    const IMsgBoxNTable* table;
};

/* Distance from an interface's table pointer to its IInterface part: one pointer width, 4 bytes
 * in the 32-bit contract, 8 in the 64-bit one. The host's interface objects must reserve the word after each table
 * pointer, because QueryHostInterface's answer points into it: that word is where the
 * component compiler's code expects the interface's IInterface part, so it must belong to the
 * interface object and to nothing else. */
#define TOLVEX_INTERFACE_PART_OFFSET (sizeof(void*))

/* The IInterface part that QueryHostInterface answers for a host interface. */
static inline IInterface* InterfacePartOf(void* tablePointerAddress) {
    void* part = TOLVEX_CONTRACT_CAST(char*, tablePointerAddress) + TOLVEX_INTERFACE_PART_OFFSET;
    return TOLVEX_CONTRACT_FROM_VOID(IInterface*, part);
}
/* Back from an IInterface part to the start of its interface, as the component compiler's
 * conversion to the derived interface does. Null stays null. */
static inline void* InterfaceFromPart(IInterface* part) {
    if (!part) return TOLVEX_CONTRACT_NULL;
    return TOLVEX_CONTRACT_CAST(char*, part) - TOLVEX_INTERFACE_PART_OFFSET;
}
static inline IMsgBoxN* MsgBoxFromInterface(IInterface* part) {
    return TOLVEX_CONTRACT_FROM_VOID(IMsgBoxN*, InterfaceFromPart(part));
}
static inline IPlatformInfoN* PlatformInfoFromInterface(IInterface* part) {
    return TOLVEX_CONTRACT_FROM_VOID(IPlatformInfoN*, InterfaceFromPart(part));
}

/* ---- Library exports (cdecl) ---- */

#define TOLVEX_EXPORT_GET_CLASS_NAMES "GetClassNames"
#define TOLVEX_EXPORT_GET_CLASS_OBJECT "GetClassObject"
#define TOLVEX_EXPORT_SET_PLATFORM_CAPABILITIES "SetPlatformCapabilities"
#define TOLVEX_EXPORT_DESTROY_OBJECT "DestroyObject"

/* The value the host passes to SetPlatformCapabilities, and the answer that makes it skip
 * Initialize. */
#define TOLVEX_PLATFORM_CAPABILITIES 1
#define TOLVEX_PLATFORM_CAPABILITIES_SKIP_INITIALIZE (-1)

/* "|"-separated class names; copied by the host at once, never freed. */
typedef const NativeChar*(TOLVEX_CDECL* GetClassNamesFn)(void);
/* 0 is failure. A failing component need not touch the component pointer, so the host sets
 * it to null before the call. */
typedef int32_t(TOLVEX_CDECL* GetClassObjectFn)(const NativeChar* className,
                                                ComponentObject** component);
typedef int32_t(TOLVEX_CDECL* SetPlatformCapabilitiesFn)(int32_t capabilities);
/* The result is not read. */
typedef int32_t(TOLVEX_CDECL* DestroyObjectFn)(ComponentObject** component);

/* ---- What the contract fixes ---- */

#define TOLVEX_CONTRACT_ENTRY(table, entry, index)                                       \
    TOLVEX_CONTRACT_ASSERT(offsetof(table, entry) == (index) * sizeof(PlaceholderEntry), \
                           #table " entry " #index " is " #entry)

TOLVEX_CONTRACT_ASSERT(sizeof(NativeBool) == 1, "a boolean crosses as one byte");
TOLVEX_CONTRACT_ASSERT(sizeof(NativeChar) == 2, "wide text is 16-bit units");
TOLVEX_CONTRACT_ASSERT(sizeof(NativeTypeCode) == 2, "the type code is 16 bits");
TOLVEX_CONTRACT_ASSERT(sizeof(NativeTime) == 36, "Time fills the value area");
TOLVEX_CONTRACT_ASSERT(sizeof(NativeValue) == 48, "NativeValue is 48 bytes");
TOLVEX_CONTRACT_ASSERT(offsetof(NativeValue, value) == 0, "value at 0");
TOLVEX_CONTRACT_ASSERT(offsetof(NativeValue, type) == 44, "type at 44");
TOLVEX_CONTRACT_ASSERT(offsetof(NativeValue, reservedTail) == 46, "reserved tail at 46");
TOLVEX_CONTRACT_ASSERT(sizeof(PlaceholderEntry) == sizeof(void*), "entries are pointer-sized");

TOLVEX_CONTRACT_ENTRY(IComponentLifecycleTable, Initialize, 1);
TOLVEX_CONTRACT_ENTRY(IComponentLifecycleTable, AttachMemoryManager, 2);
TOLVEX_CONTRACT_ENTRY(IComponentLifecycleTable, GetComponentVersion, 3);
TOLVEX_CONTRACT_ENTRY(IComponentLifecycleTable, Shutdown, 4);
TOLVEX_CONTRACT_ASSERT(sizeof(IComponentLifecycleTable) == 5 * sizeof(PlaceholderEntry),
                       "IComponentLifecycle has entries 0-4");

TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, GetExtensionName, 1);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, GetPropertyCount, 2);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, LookupProperty, 3);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, PropertyNameAt, 4);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, ReadProperty, 5);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, WriteProperty, 6);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, IsPropertyReadable, 7);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, IsPropertyWritable, 8);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, GetMethodCount, 9);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, LookupMethod, 10);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, MethodNameAt, 11);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, GetParameterCount, 12);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, GetParameterDefault, 13);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, HasReturnValue, 14);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, CallProcedure, 15);
TOLVEX_CONTRACT_ENTRY(IComponentMembersTable, CallFunction, 16);
TOLVEX_CONTRACT_ASSERT(sizeof(IComponentMembersTable) == 17 * sizeof(PlaceholderEntry),
                       "IComponentMembers has entries 0-16");

TOLVEX_CONTRACT_ENTRY(IComponentLocaleTable, SetLocaleName, 1);
TOLVEX_CONTRACT_ASSERT(sizeof(IComponentLocaleTable) == 2 * sizeof(PlaceholderEntry),
                       "IComponentLocale has entries 0-1");

TOLVEX_CONTRACT_ENTRY(IAddInDefBaseTable, AddError, 1);
TOLVEX_CONTRACT_ENTRY(IAddInDefBaseTable, Read, 2);
TOLVEX_CONTRACT_ENTRY(IAddInDefBaseTable, Write, 3);
TOLVEX_CONTRACT_ENTRY(IAddInDefBaseTable, RegisterProfileAs, 4);
TOLVEX_CONTRACT_ENTRY(IAddInDefBaseTable, SetEventBufferDepth, 5);
TOLVEX_CONTRACT_ENTRY(IAddInDefBaseTable, GetEventBufferDepth, 6);
TOLVEX_CONTRACT_ENTRY(IAddInDefBaseTable, ExternalEvent, 7);
TOLVEX_CONTRACT_ENTRY(IAddInDefBaseTable, CleanEventBuffer, 8);
TOLVEX_CONTRACT_ENTRY(IAddInDefBaseTable, SetStatusLine, 9);
TOLVEX_CONTRACT_ENTRY(IAddInDefBaseTable, ResetStatusLine, 10);
TOLVEX_CONTRACT_ASSERT(sizeof(IAddInDefBaseTable) == 11 * sizeof(PlaceholderEntry),
                       "IAddInDefBase has entries 0-10");
TOLVEX_CONTRACT_ENTRY(IAddInDefBaseExTable, QueryHostInterface, 11);
TOLVEX_CONTRACT_ASSERT(sizeof(IAddInDefBaseExTable) == 12 * sizeof(PlaceholderEntry),
                       "IAddInDefBaseEx has entries 0-11");

TOLVEX_CONTRACT_ENTRY(IMemoryManagerTable, Allocate, 1);
TOLVEX_CONTRACT_ENTRY(IMemoryManagerTable, Free, 2);
TOLVEX_CONTRACT_ASSERT(sizeof(IMemoryManagerTable) == 3 * sizeof(PlaceholderEntry),
                       "IMemoryManager has entries 0-2");
TOLVEX_CONTRACT_ENTRY(IPlatformInfoNTable, GetHostInfo, 0);
TOLVEX_CONTRACT_ASSERT(sizeof(IPlatformInfoNTable) == 1 * sizeof(PlaceholderEntry),
                       "IPlatformInfoN has entry 0");
TOLVEX_CONTRACT_ENTRY(IMsgBoxNTable, ShowQueryBox, 0);
TOLVEX_CONTRACT_ENTRY(IMsgBoxNTable, ShowMessageBox, 1);
TOLVEX_CONTRACT_ASSERT(sizeof(IMsgBoxNTable) == 2 * sizeof(PlaceholderEntry),
                       "IMsgBoxN has entries 0-1");

TOLVEX_CONTRACT_ASSERT(sizeof(IMsgBoxN) == TOLVEX_INTERFACE_PART_OFFSET &&
                           sizeof(IPlatformInfoN) == TOLVEX_INTERFACE_PART_OFFSET,
                       "a host interface is its table pointer; its IInterface part follows");

#if TOLVEX_CONTRACT_32BIT
TOLVEX_CONTRACT_ASSERT(sizeof(void*) == 4 && sizeof(PlaceholderEntry) == 4,
                       "32-bit pointers: table entries lie 4 bytes apart");
TOLVEX_CONTRACT_ASSERT(offsetof(NativeValue, value.stringValue.length) == 4,
                       "String byte count at 4");
TOLVEX_CONTRACT_ASSERT(offsetof(NativeValue, value.wideStringValue.length) == 4,
                       "WideString unit count at 4");
TOLVEX_CONTRACT_ASSERT(offsetof(ComponentObject, lifecycle) == 0, "IComponentLifecycle at 0");
TOLVEX_CONTRACT_ASSERT(offsetof(ComponentObject, members) == 4, "IComponentMembers at 4");
TOLVEX_CONTRACT_ASSERT(offsetof(ComponentObject, locale) == 8, "IComponentLocale at 8");
TOLVEX_CONTRACT_ASSERT(sizeof(ComponentObject) == 12, "three table pointers");
TOLVEX_CONTRACT_ASSERT(sizeof(HostInfo) == 12, "HostInfo is 12 bytes");
TOLVEX_CONTRACT_ASSERT(offsetof(HostInfo, version) == 0, "HostInfo version at 0");
TOLVEX_CONTRACT_ASSERT(offsetof(HostInfo, userAgent) == 4, "HostInfo userAgent at 4");
TOLVEX_CONTRACT_ASSERT(offsetof(HostInfo, applicationKind) == 8, "HostInfo kind at 8");
TOLVEX_CONTRACT_ASSERT(TOLVEX_INTERFACE_PART_OFFSET == 4,
                       "the IInterface part lies 4 bytes after the table pointer");
TOLVEX_CONTRACT_ASSERT(offsetof(IAddInDefBaseExTable, QueryHostInterface) == 44,
                       "QueryHostInterface is entry 11");
TOLVEX_CONTRACT_ASSERT(offsetof(IComponentMembersTable, CallFunction) == 64,
                       "CallFunction is entry 16");
#endif

#if TOLVEX_CONTRACT_64BIT
TOLVEX_CONTRACT_ASSERT(sizeof(void*) == 8 && sizeof(PlaceholderEntry) == 8,
                       "64-bit pointers: table entries lie 8 bytes apart");
TOLVEX_CONTRACT_ASSERT(sizeof(NativeValuePayload) == 40, "the payload union is 40 bytes");
TOLVEX_CONTRACT_ASSERT(offsetof(NativeValue, value.stringValue.length) == 8,
                       "String byte count at 8");
TOLVEX_CONTRACT_ASSERT(offsetof(NativeValue, value.wideStringValue.length) == 8,
                       "WideString unit count at 8");
TOLVEX_CONTRACT_ASSERT(offsetof(ComponentObject, lifecycle) == 0, "IComponentLifecycle at 0");
TOLVEX_CONTRACT_ASSERT(offsetof(ComponentObject, members) == 8, "IComponentMembers at 8");
TOLVEX_CONTRACT_ASSERT(offsetof(ComponentObject, locale) == 16, "IComponentLocale at 16");
TOLVEX_CONTRACT_ASSERT(sizeof(ComponentObject) == 24, "three table pointers");
TOLVEX_CONTRACT_ASSERT(sizeof(HostInfo) == 24, "HostInfo is 24 bytes");
TOLVEX_CONTRACT_ASSERT(offsetof(HostInfo, version) == 0, "HostInfo version at 0");
TOLVEX_CONTRACT_ASSERT(offsetof(HostInfo, userAgent) == 8, "HostInfo userAgent at 8");
TOLVEX_CONTRACT_ASSERT(offsetof(HostInfo, applicationKind) == 16, "HostInfo kind at 16");
TOLVEX_CONTRACT_ASSERT(TOLVEX_INTERFACE_PART_OFFSET == 8,
                       "the IInterface part lies 8 bytes after the table pointer");
TOLVEX_CONTRACT_ASSERT(offsetof(IAddInDefBaseExTable, QueryHostInterface) == 88,
                       "QueryHostInterface is entry 11");
TOLVEX_CONTRACT_ASSERT(offsetof(IComponentMembersTable, CallFunction) == 128,
                       "CallFunction is entry 16");
#endif

#undef TOLVEX_CONTRACT_ENTRY

TOLVEX_CONTRACT_END

#endif /* TOLVEX_NATIVE_COMPONENT_CONTRACT_H */
