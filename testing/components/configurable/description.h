// What the configurable component is told to be: its class list, its classes with their
// lifecycle answers, properties and methods, and the host calls a method makes. Given as text
// (see README.md in testing/components for the notation) and parsed here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configurable/literal.h"

namespace tolvex::test_component {

struct PropertyPlan {
    std::u16string name;
    bool readable = false;
    bool writable = false;
    bool failRead = false;
    bool failWrite = false;
    Literal value;
};

enum class HostService {
    AddError,
    Read,
    Write,
    RegisterProfileAs,
    SetEventBufferDepth,
    GetEventBufferDepth,
    ExternalEvent,
    CleanEventBuffer,
    SetStatusLine,
    ResetStatusLine,
    QueryHostInterface,
    ShowQueryBox,
    ShowMessageBox,
    GetHostInfo,
};

// One host call a method makes, times times, on the calling thread or on a thread of its own
// that the method waits for.
struct HostCall {
    HostService service = HostService::AddError;
    std::string name;                                  // the service's name, for the record
    std::vector<std::optional<std::u16string>> texts;  // nullopt: a null text pointer
    std::vector<int32_t> integers;
    Literal value;  // Write's record
    int times = 1;
    bool onOwnThread = false;
};

struct OutputChange {
    int32_t index = 0;
    bool doubles = false;  // otherwise replaced by replacement
    Literal replacement;
};

enum class ResultSource { Value, EchoParameter, LastAnswer };

struct MethodPlan {
    std::u16string name;
    int32_t parameterCount = 0;
    bool hasReturnValue = false;
    ResultSource resultSource = ResultSource::Value;
    Literal result;
    int32_t echoIndex = 0;
    std::map<int32_t, Literal> defaults;
    std::vector<OutputChange> outputs;
    std::vector<HostCall> hostCalls;
    bool fails = false;
};

struct ClassPlan {
    std::string name;  // UTF-8; "*" serves every class name no other class matches
    bool createFails = false;
    bool initializeFails = false;
    bool attachFails = false;
    std::optional<int32_t> capabilities;  // answer of SetPlatformCapabilities after its creation
    std::optional<std::u16string> extension;  // nullopt: GetExtensionName answers false
    int32_t version = 0;
    std::vector<PropertyPlan> properties;
    std::vector<MethodPlan> methods;
    // Host calls made from within Initialize (once the host is known), Shutdown, and every
    // ReadProperty and WriteProperty, before the operation does its own work.
    std::vector<HostCall> onInitialize;
    std::vector<HostCall> onShutdown;
    std::vector<HostCall> onReadProperty;
    std::vector<HostCall> onWriteProperty;
};

struct Description {
    bool classListGiven = false;
    std::optional<std::u16string> classList;  // given but nullopt: GetClassNames answers null
    int32_t capabilities = 0;
    std::vector<ClassPlan> classes;

    // What GetClassNames answers: the given list, or the class names joined with "|".
    std::optional<std::u16string> classNames() const;
    const ClassPlan* findClass(std::u16string_view name) const;
};

// Parses a description; nullopt with error ("line N: ...") when it is malformed.
std::optional<Description> parseDescription(std::string_view text, std::string& error);

}  // namespace tolvex::test_component
