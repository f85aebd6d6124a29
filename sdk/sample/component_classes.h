// The three tables of a component object, written down as C++ classes with virtual functions,
// the way a component vendor writes them once and derives every component class from them.
//
// A compiler lays out each class's table in the order its virtual functions are declared, so
// the declarations below follow the entries of IComponentLifecycleTable, IComponentMembersTable
// and IComponentLocaleTable in component_contract.h one for one, with TOLVEX_STDCALL on each
// (the callee removes the arguments; `this` is the first argument, as the host passes it). A
// class deriving from all three, in this order, begins with the three table pointers the host
// expects: lifecycle at 0, members one pointer in, locale two pointers in. When the host calls
// an entry through the members or the locale table pointer, `this` is that part of the object,
// and the compiler's own adjustment takes it back to the whole object.
//
// Entry 0 of each table is the component's own; the host never calls it. Microsoft's compiler
// gives a virtual destructor exactly one table entry, so there the destructor stands in entry
// 0, as vendors usually have it. GCC and clang for other systems give a virtual destructor two
// entries, which would push every entry after it one place down; there entry 0 is a function
// of the class's own and the destructor stays out of the table (objects are ended through
// their own class, never through one of these interfaces).
#pragma once

#include "component_contract.h"

#if defined(_MSC_VER)
#define SAMPLE_TABLE_ENTRY_ZERO(Interface) \
  public:                                  \
    virtual ~Interface() {}
#else
#define SAMPLE_TABLE_ENTRY_ZERO(Interface)     \
  public:                                      \
    virtual void TOLVEX_STDCALL entryZero() {} \
                                               \
  protected:                                   \
    ~Interface() = default;                    \
                                               \
  public:
#endif

namespace sample {

class ComponentLifecycle {
    SAMPLE_TABLE_ENTRY_ZERO(ComponentLifecycle)
    // `host` is really the extended IAddInDefBaseEx; keep it for the object's life.
    virtual bool TOLVEX_STDCALL Initialize(IAddInDefBase* host) = 0;
    virtual bool TOLVEX_STDCALL AttachMemoryManager(IMemoryManager* memory) = 0;
    virtual int32_t TOLVEX_STDCALL GetComponentVersion() = 0;
    virtual void TOLVEX_STDCALL Shutdown() = 0;
};

class ComponentMembers {
    SAMPLE_TABLE_ENTRY_ZERO(ComponentMembers)
    virtual bool TOLVEX_STDCALL GetExtensionName(NativeChar** name) = 0;
    virtual int32_t TOLVEX_STDCALL GetPropertyCount() = 0;
    virtual int32_t TOLVEX_STDCALL LookupProperty(const NativeChar* name) = 0;
    virtual const NativeChar* TOLVEX_STDCALL PropertyNameAt(int32_t index, int32_t selector) = 0;
    virtual bool TOLVEX_STDCALL ReadProperty(int32_t index, NativeValue* value) = 0;
    virtual bool TOLVEX_STDCALL WriteProperty(int32_t index, NativeValue* value) = 0;
    virtual bool TOLVEX_STDCALL IsPropertyReadable(int32_t index) = 0;
    virtual bool TOLVEX_STDCALL IsPropertyWritable(int32_t index) = 0;
    virtual int32_t TOLVEX_STDCALL GetMethodCount() = 0;
    virtual int32_t TOLVEX_STDCALL LookupMethod(const NativeChar* name) = 0;
    virtual const NativeChar* TOLVEX_STDCALL MethodNameAt(int32_t index, int32_t selector) = 0;
    virtual int32_t TOLVEX_STDCALL GetParameterCount(int32_t method) = 0;
    virtual bool TOLVEX_STDCALL GetParameterDefault(int32_t method, int32_t parameter,
                                                    NativeValue* value) = 0;
    virtual bool TOLVEX_STDCALL HasReturnValue(int32_t method) = 0;
    virtual bool TOLVEX_STDCALL CallProcedure(int32_t method, NativeValue* parameters,
                                              int32_t count) = 0;
    virtual bool TOLVEX_STDCALL CallFunction(int32_t method, NativeValue* result,
                                             NativeValue* parameters, int32_t count) = 0;
};

class ComponentLocale {
    SAMPLE_TABLE_ENTRY_ZERO(ComponentLocale)
    virtual void TOLVEX_STDCALL SetLocaleName(const NativeChar* locale) = 0;
};

}  // namespace sample
