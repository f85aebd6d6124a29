// The contract as a component vendor writes it down for their own compiler: C++ classes with
// virtual functions, a virtual destructor first where the contract has a destructor slot, and
// the host's two small interfaces derived from an empty IInterfaceV. Compiled for Microsoft's
// ABI, this gives exactly the tables and layouts of the contract at either pointer width: one
// table slot for the virtual destructor, the empty base one pointer after the table pointer.
// The standard-call annotation is 32-bit x86's; x86-64 compilers ignore it. Nothing here is shared
// with the plug-in, so a difference between this view and the plug-in's shows up as a wrong
// call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VENDOR_API __stdcall

struct VendorValue;

struct VendorText {
    char* data;
    uint32_t length;
};

struct VendorWideText {
    char16_t* data;
    uint32_t length;  // units, without the terminating zero
};

struct VendorValue {
    union {
        int8_t i8;
        uint8_t u8;
        int16_t i16;
        uint16_t u16;
        int32_t i32;
        uint32_t u32;
        float f32;
        double f64;
        bool boolean;
        VendorText text;
        VendorWideText wideText;
        VendorValue* target;
        void* blob;
        int32_t calendar[9];
    } value;
    uint32_t spare;  // bytes 40-43; 36-39 are the union's padding
    uint16_t type;
    uint16_t spareTail;
};
static_assert(sizeof(VendorValue) == 48, "value records are 48 bytes");
static_assert(offsetof(VendorValue, type) == 44, "the type code sits at 44");
// The count follows the text's pointer: at 4 on 32-bit Windows, at 8 on 64-bit Windows.
static_assert(offsetof(VendorValue, value.wideText.length) == sizeof(void*),
              "text counts follow their pointer");

enum VendorType : uint16_t {
    kVendorEmpty = 0,
    kVendorNull = 1,
    kVendorInt32 = 3,
    kVendorFloat64 = 5,
    kVendorString = 8,
    kVendorBoolean = 11,
    kVendorWideString = 22,
};

struct VendorHostInfo {
    const char16_t* version;
    const char16_t* userAgent;
    int32_t applicationKind;
};

class IInterfaceV {};

class IMsgBoxNV : public IInterfaceV {
  public:
    virtual bool VENDOR_API ShowQueryBox(const char16_t* question, VendorValue* answer) = 0;
    virtual bool VENDOR_API ShowMessageBox(const char16_t* message) = 0;
};

class IPlatformInfoNV : public IInterfaceV {
  public:
    virtual const VendorHostInfo* VENDOR_API GetHostInfo() = 0;
};

class IAddInDefBaseV {
  public:
    virtual ~IAddInDefBaseV() {}
    virtual bool VENDOR_API AddError(unsigned short code, const char16_t* source,
                                     const char16_t* description, int32_t status) = 0;
    virtual bool VENDOR_API Read(const char16_t* name, VendorValue* value, int32_t* errorCode,
                                 char16_t** errorDescription) = 0;
    virtual bool VENDOR_API Write(const char16_t* name, VendorValue* value) = 0;
    virtual bool VENDOR_API RegisterProfileAs(const char16_t* profile) = 0;
    virtual bool VENDOR_API SetEventBufferDepth(int32_t depth) = 0;
    virtual int32_t VENDOR_API GetEventBufferDepth() = 0;
    virtual bool VENDOR_API ExternalEvent(const char16_t* source, const char16_t* message,
                                          const char16_t* data) = 0;
    virtual void VENDOR_API CleanEventBuffer() = 0;
    virtual bool VENDOR_API SetStatusLine(const char16_t* text) = 0;
    virtual void VENDOR_API ResetStatusLine() = 0;
};

class IAddInDefBaseExV : public IAddInDefBaseV {
  public:
    enum InterfaceId : int32_t { kMsgBox = 0, kPlatformInfo = 1 };
    virtual IInterfaceV* VENDOR_API QueryHostInterface(InterfaceId id) = 0;
};

class IMemoryManagerV {
  public:
    virtual ~IMemoryManagerV() {}
    virtual bool VENDOR_API Allocate(void** block, unsigned long size) = 0;
    virtual void VENDOR_API Free(void** block) = 0;
};

class IComponentLifecycleV {
  public:
    virtual ~IComponentLifecycleV() {}
    virtual bool VENDOR_API Initialize(IAddInDefBaseV* host) = 0;
    virtual bool VENDOR_API AttachMemoryManager(void* memory) = 0;
    virtual int32_t VENDOR_API GetComponentVersion() = 0;
    virtual void VENDOR_API Shutdown() = 0;
};

class IComponentMembersV {
  public:
    virtual ~IComponentMembersV() {}
    virtual bool VENDOR_API GetExtensionName(char16_t** name) = 0;
    virtual int32_t VENDOR_API GetPropertyCount() = 0;
    virtual int32_t VENDOR_API LookupProperty(const char16_t* name) = 0;
    virtual const char16_t* VENDOR_API PropertyNameAt(int32_t index, int32_t selector) = 0;
    virtual bool VENDOR_API ReadProperty(int32_t index, VendorValue* value) = 0;
    virtual bool VENDOR_API WriteProperty(int32_t index, VendorValue* value) = 0;
    virtual bool VENDOR_API IsPropertyReadable(int32_t index) = 0;
    virtual bool VENDOR_API IsPropertyWritable(int32_t index) = 0;
    virtual int32_t VENDOR_API GetMethodCount() = 0;
    virtual int32_t VENDOR_API LookupMethod(const char16_t* name) = 0;
    virtual const char16_t* VENDOR_API MethodNameAt(int32_t index, int32_t selector) = 0;
    virtual int32_t VENDOR_API GetParameterCount(int32_t method) = 0;
    virtual bool VENDOR_API GetParameterDefault(int32_t method, int32_t parameter,
                                                VendorValue* value) = 0;
    virtual bool VENDOR_API HasReturnValue(int32_t method) = 0;
    virtual bool VENDOR_API CallProcedure(int32_t method, VendorValue* parameters,
                                          int32_t count) = 0;
    virtual bool VENDOR_API CallFunction(int32_t method, VendorValue* result,
                                         VendorValue* parameters, int32_t count) = 0;
};

class IComponentLocaleV {
  public:
    virtual ~IComponentLocaleV() {}
    virtual void VENDOR_API SetLocaleName(const char16_t* locale) = 0;
};
