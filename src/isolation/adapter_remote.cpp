#include "isolation/adapter_remote.h"

#include <algorithm>
#include <new>
#include <utility>

#include "isolation/isolation_setting.h"
#include "isolation/wire_messages.h"
#include "native/host_services.h"
#include "native/value_conversion.h"
#include "platform/platform.h"
#include "script/browser.h"
#include "script/exceptions.h"
#include "script/script_values.h"
#include "site/add_in_site.h"
#include "site/callback_channel.h"

namespace tolvex {

namespace {

// A record code no component uses: a host service that leaves the record it fills as it was
// is told apart from one that wrote Empty into it.
constexpr auto kUntouched = static_cast<NativeTypeCode>(0xFFFF);

// Allocated once and never deleted, so its destructor does not run even at process exit.
// detachSite falls back to it when the caller passes no bin.
ReleaseBin& forgottenReferences() {
    static ReleaseBin* bin = new ReleaseBin;
    return *bin;
}

// What the page left in a record a host service filled in (or did not touch).
std::optional<wire::Record> writtenRecord(const NativeValue& record) {
    if (record.type == kUntouched) return std::nullopt;
    return wire::Record::borrowing(record);
}

}  // namespace

AdapterRemote::AdapterRemote(NPP instance, std::u16string program,
                             std::optional<std::chrono::milliseconds> timeLimit)
    : instance_(instance), program_(std::move(program)), timeLimit_(timeLimit) {}

AdapterRemote::~AdapterRemote() {
    // The entry first: from then on no notice reaches the host part.
    leaveLibrary();
    if (host_) host_->detach();
}

void AdapterRemote::leaveLibrary() noexcept {
    if (library_ && id_ != 0) library_->leave(id_);
    id_ = 0;
    library_.reset();
}

// The site and the host part may come in either order: a site already there is attached here, a
// later one by attachSite. createObject calls this before starting the connection, because notice
// uses host_ without making it.
ComponentHost& AdapterRemote::host() {
    if (!host_) {
        host_ = std::make_unique<ComponentHost>();
        if (site_) host_->attach(site_->get());
    }
    return *host_;
}

wire::RequestHead AdapterRemote::head() const {
    // The depth is one for every component of the browser; the host answers the component's
    // GetEventBufferDepth with the value of its last request.
    return {0, eventBufferDepth.load(), id_};
}

bool AdapterRemote::live() const {
    return hasObject_ && library_ && !library_->ended();
}

void AdapterRemote::requireLive() const {
    if (!hasObject_ || !library_) {
        throw lib_exception("The add-in object does not exist (ended or never made)");
    }
}

std::string AdapterRemote::request(const std::string& frame) {
    std::string reply;
    try {
        reply = library_->request(frame);
    } catch (const lib_exception&) {
        // From now on the site answers as one whose component no longer exists.
        if (library_->ended()) hasObject_ = false;
        throw;
    }
    // The page, called back meanwhile, may have ended the instance: then no answer reaches
    // the browser any more.
    if (siteLetGo_) throw lib_exception("The plug-in instance has ended");
    return reply;
}

void AdapterRemote::brokenAnswer() {
    library_->abandon();
    hasObject_ = false;
    throw lib_exception(kProcessEnded);
}

// ---- Life cycle ----

void AdapterRemote::attachSite(const CNPObject& site) {
    // The new holder is complete before the swap, so a failed allocation leaves the old site in
    // place. After the swap `held` owns the old site and lets go of it only at the end of the
    // function, once the host part points to the new one.
    auto held = std::make_unique<ObjectPtr<AddInSite>>(site.instance(), site.object());
    site_.swap(held);
    if (host_) host_->attach(site_->get());
}

void AdapterRemote::createObject(const std::u16string& className,
                                 const std::u16string& libraryPath) {
    if (libraryPath.empty()) return;
    host();
    if (!library_ || library_->ended()) {
        // A host that ended took the object's entry with it; the next object of the library
        // starts a fresh host. The host program lies beside the component library, in the
        // plug-in's own folder: never a search path, never the current folder.
        leaveLibrary();
        const std::optional<platform::PathParts> parts = platform::splitPath(libraryPath);
        const std::optional<std::u16string> program =
            parts ? platform::joinPath(parts->drive, parts->directory, program_) : std::nullopt;
        if (program) {
            const std::chrono::milliseconds limit =
                timeLimit_ ? *timeLimit_ : installedIsolationSetting(libraryPath).timeLimit;
            library_ = LibraryHost::forLibrary(*program, libraryPath, limit);
        }
        if (!library_) throw lib_exception("The add-in process could not be started");
        id_ = library_->enter(*this);
    }
    hasObject_ = ask<wire::FlagReply>(wire::Create{head(), className, libraryPath}).value;
}

bool AdapterRemote::hasObject() {
    return live();
}

void AdapterRemote::applyLocale(const std::u16string& locale) {
    if (!live()) return;
    ask<wire::EmptyReply>(wire::ApplyLocale{head(), locale});
}

int32_t AdapterRemote::getObjectVersion() {
    if (!live()) return -1;
    return ask<wire::NumberReply>(wire::GetVersion{head()}).value;
}

void AdapterRemote::getExtensionName(std::u16string& name) {
    if (!live()) return;
    wire::TextReply reply = ask<wire::TextReply>(wire::GetExtensionName{head()});
    if (reply.value) name = std::move(*reply.value);
}

void AdapterRemote::shutdownObject() {
    if (!live()) return;
    // The host says whether the component lives on: until its own call under way returns, it
    // counts as ended already.
    ask<wire::EmptyReply>(wire::Shutdown{head()});
    hasObject_ = false;
}

// The destructor is private, so this is how an owner frees the adapter. It must have come from
// new, as in makeIsolatedAdapter, and must not be used afterwards.
void AdapterRemote::destroy() {
    delete this;
}

// ---- Description by number ----

int32_t AdapterRemote::getPropertyCount() {
    if (!live()) return 0;
    return std::max(ask<wire::NumberReply>(wire::PropertyCount{head()}).value, 0);
}

void AdapterRemote::getPropertyName(int32_t property, int32_t selector, std::u16string& name) {
    if (!live()) return;
    wire::TextReply reply = ask<wire::TextReply>(wire::PropertyName{head(), property, selector});
    if (reply.value) name = std::move(*reply.value);
}

bool AdapterRemote::isPropertyReadable(int32_t property) {
    if (!live()) return false;
    return ask<wire::FlagReply>(wire::PropertyReadable{head(), property}).value;
}

bool AdapterRemote::isPropertyWritable(int32_t property) {
    if (!live()) return false;
    return ask<wire::FlagReply>(wire::PropertyWritable{head(), property}).value;
}

int32_t AdapterRemote::findProperty(const char16_t* name) {
    if (!live()) return -1;
    return ask<wire::NumberReply>(wire::FindProperty{head(), wire::textOf(name)}).value;
}

int32_t AdapterRemote::getMethodCount() {
    if (!live()) return 0;
    return std::max(ask<wire::NumberReply>(wire::MethodCount{head()}).value, 0);
}

void AdapterRemote::getMethodName(int32_t method, int32_t selector, std::u16string& name) {
    if (!live()) return;
    wire::TextReply reply = ask<wire::TextReply>(wire::MethodName{head(), method, selector});
    if (reply.value) name = std::move(*reply.value);
}

int32_t AdapterRemote::getParameterCount(int32_t method) {
    if (!live()) return 0;
    return ask<wire::NumberReply>(wire::ParameterCount{head(), method}).value;
}

// Answered here without a round trip, so the result is the same whether or not there is a
// component.
bool AdapterRemote::reservedQueryTrue(int32_t, int32_t) {
    return true;
}

bool AdapterRemote::reservedQueryFalse(int32_t, int32_t) {
    return false;
}

bool AdapterRemote::getParameterDefault(int32_t method, int32_t parameter, NPVariant& value) {
    if (!live()) return false;
    const wire::RecordReply reply =
        ask<wire::RecordReply>(wire::ParameterDefault{head(), method, parameter});
    nativeToScript(reply.value.value(), value);
    return true;
}

bool AdapterRemote::hasReturnValue(int32_t method) {
    if (!live()) return false;
    return ask<wire::FlagReply>(wire::HasReturnValue{head(), method}).value;
}

int32_t AdapterRemote::findMethod(const char16_t* name) {
    if (!live()) return -1;
    return ask<wire::NumberReply>(wire::FindMethod{head(), wire::textOf(name)}).value;
}

// ---- Access by name ----

void AdapterRemote::getProperty(const MemberName& name, NPVariant& result) {
    requireLive();
    const wire::RecordReply reply =
        ask<wire::RecordReply>(wire::GetProperty{head(), std::u16string(name.view())});
    nativeToScript(reply.value.value(), result);
}

void AdapterRemote::setProperty(const MemberName& name, const NPVariant& value) {
    requireLive();
    NativeRecord record;
    // Converted here as the native adapter does; an object value stays Empty.
    scriptToNative(value, record.get());
    ask<wire::EmptyReply>(wire::SetProperty{head(), std::u16string(name.view()),
                                            wire::Record::borrowing(record.get())});
}

void AdapterRemote::callMethod(const MemberName& member, const NPVariant& input,
                               NPObject* output, NPVariant& result) {
    requireLive();
    // The name crosses whole, a zero unit included: the host's side decides as in-process.
    const std::u16string name(member.view());
    NativeRecord single;
    const bool isArray = input.type == NPVariantType_Object;
    const bool isSingle =
        !isArray && input.type != NPVariantType_Void && input.type != NPVariantType_Null;
    if (isSingle) scriptToNative(input, single.get());
    // Borrowed, as in-process: the caller holds the array for the whole call. Its length is
    // read once, its elements as far as the method takes them.
    std::optional<ScriptArray> array;
    int32_t length = 0;
    if (isArray) {
        array.emplace(instance_, input.value.objectValue, ScriptArray::Borrowed{});
        length = array->length();
    }
    std::unique_ptr<ParameterSequence> leading;
    int32_t readSoFar = 0;
    const auto known = parameterCounts_.find(name);
    int32_t expected = known == parameterCounts_.end() ? 0 : known->second;

    // A method whose count the host did not yet report gets the call again with every value
    // once it has; a count that keeps changing under the call is a failure of the method.
    for (int attempt = 0; attempt < 4; ++attempt) {
        wire::CallMethod request{head(), name, std::nullopt, std::nullopt, output != nullptr};
        if (isArray) {
            const int32_t send = std::max(0, std::min(length, expected));
            if (send != readSoFar || !leading) {
                leading = std::make_unique<ParameterSequence>(send);
                readArrayIntoValues(*array, length, *leading);
                readSoFar = send;
                // The page, called, may have ended the instance meanwhile.
                if (siteLetGo_) throw lib_exception("The plug-in instance has ended");
            }
            request.array = wire::ArrayInput{
                length, wire::Records::borrowing(leading->data(), leading->size())};
        } else if (isSingle) {
            request.single = wire::Record::borrowing(single.get());
        }
        wire::CallReply reply = ask<wire::CallReply>(request);
        parameterCounts_[name] = reply.parameterCount;
        expected = reply.parameterCount;
        if (!reply.called) continue;
        if (reply.result) nativeToScript(reply.result->value(), result);
        if (reply.outputs.size() > 0 && output) {
            writeValuesIntoArray(reply.outputs.owned(),
                                 ScriptArray(instance_, output, ScriptArray::Borrowed{}));
        }
        if (!reply.ok) throw lib_exception("Error calling method");
        return;
    }
    throw lib_exception("Error calling method");
}

// ---- What the component asks of its host ----

std::string AdapterRemote::serveHostRequest(std::string_view frame) {
    ComponentHost& part = host();
    IAddInDefBase* base = part.addInBase();
    auto* baseEx = reinterpret_cast<IAddInDefBaseEx*>(base);
    const auto interface = [&](int32_t id) {
        return reinterpret_cast<unsigned char*>(baseEx->table->QueryHostInterface(baseEx, id)) -
               TOLVEX_INTERFACE_PART_OFFSET;
    };
    const auto flag = [](NativeBool answer) { return wire::encode(wire::FlagAnswer{answer != 0}); };
    switch (wire::kindOf(frame)) {
        case wire::Kind::AddError: {
            const wire::AddError request = wire::decode<wire::AddError>(frame);
            return flag(base->table->AddError(base, static_cast<uint16_t>(request.code),
                                              wire::pointerOf(request.source),
                                              wire::pointerOf(request.description),
                                              request.status));
        }
        case wire::Kind::ReadSetting: {
            const wire::ReadSetting request = wire::decode<wire::ReadSetting>(frame);
            NativeRecord record;
            record.get().type = kUntouched;
            int32_t error = 0;
            const bool answered = base->table->Read(base, wire::pointerOf(request.text),
                                                    &record.get(), &error, nullptr) != 0;
            const std::string answer =
                wire::encode(wire::RecordAnswer{answered, writtenRecord(record.get())});
            if (record.get().type == kUntouched) record.get().type = NativeType::Empty;
            return answer;
        }
        case wire::Kind::WriteSetting: {
            wire::WriteSetting request = wire::decode<wire::WriteSetting>(frame);
            return flag(base->table->Write(base, wire::pointerOf(request.name),
                                           &request.value.owned()));
        }
        case wire::Kind::RegisterProfile: {
            const wire::RegisterProfile request = wire::decode<wire::RegisterProfile>(frame);
            return flag(base->table->RegisterProfileAs(base, wire::pointerOf(request.text)));
        }
        case wire::Kind::MessageBox: {
            const wire::MessageBox request = wire::decode<wire::MessageBox>(frame);
            auto* box = reinterpret_cast<IMsgBoxN*>(interface(TOLVEX_HOST_INTERFACE_MSGBOX));
            return flag(box->table->ShowMessageBox(box, wire::pointerOf(request.text)));
        }
        case wire::Kind::QueryBox: {
            const wire::QueryBox request = wire::decode<wire::QueryBox>(frame);
            auto* box = reinterpret_cast<IMsgBoxN*>(interface(TOLVEX_HOST_INTERFACE_MSGBOX));
            NativeRecord record;
            record.get().type = kUntouched;
            const bool answered =
                box->table->ShowQueryBox(box, wire::pointerOf(request.text), &record.get()) != 0;
            const std::string answer =
                wire::encode(wire::RecordAnswer{answered, writtenRecord(record.get())});
            if (record.get().type == kUntouched) record.get().type = NativeType::Empty;
            return answer;
        }
        case wire::Kind::HostInfo: {
            wire::decode<wire::HostInfo>(frame);
            auto* info = reinterpret_cast<IPlatformInfoN*>(
                interface(TOLVEX_HOST_INTERFACE_PLATFORM_INFO));
            wire::HostInfoAnswer answer;
            if (const HostInfo* block = info->table->GetHostInfo(info)) {
                answer.description = wire::HostDescriptionFields{
                    block->version, block->userAgent, block->applicationKind};
            }
            return wire::encode(answer);
        }
        default:
            throw wire::wire_error("not a host request");
    }
}

void AdapterRemote::notice(std::string_view frame) {
    // On the connection's thread, as a component's own thread calls the host part.
    IAddInDefBase* base = host_->addInBase();
    switch (wire::kindOf(frame)) {
        case wire::Kind::ExternalEvent: {
            const wire::ExternalEvent event = wire::decode<wire::ExternalEvent>(frame);
            base->table->ExternalEvent(base, wire::pointerOf(event.source),
                                       wire::pointerOf(event.message),
                                       wire::pointerOf(event.data));
            return;
        }
        case wire::Kind::SetStatusLine:
            base->table->SetStatusLine(
                base, wire::pointerOf(wire::decode<wire::SetStatusLine>(frame).text));
            return;
        case wire::Kind::ResetStatusLine:
            wire::decode<wire::ResetStatusLine>(frame);
            base->table->ResetStatusLine(base);
            return;
        case wire::Kind::SetEventBufferDepth:
            base->table->SetEventBufferDepth(
                base, wire::decode<wire::SetEventBufferDepth>(frame).depth);
            return;
        default:
            throw wire::wire_error("not a notice");
    }
}

// ---- Teardown ----

void AdapterRemote::detachSite(ReleaseBin* bin) noexcept {
    // Nothing sets this back, so a request still under way, or made later, ends in an exception
    // even if the host answers it. The process is not stopped here; that waits for the destructor.
    siteLetGo_ = true;
    if (host_) host_->detach();
    if (!site_) return;
    // The site's reference is handed to the bin before the holder is destroyed, so that letting go
    // of it is left to the bin. A second call finds no site and returns above.
    site_->surrenderTo(bin ? *bin : forgottenReferences());
    site_.reset();
}

// Starts no process; that waits for createObject. Any exception, from the allocation or from
// making the program name, becomes null, so the caller has only the pointer to check.
IAdapterContext* makeIsolatedAdapter(NPP instance, Architecture architecture) {
    try {
        return new AdapterRemote(instance, hostProgramName(architecture));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace tolvex
