#include "isolation/adapter_remote.h"

#include <algorithm>
#include <new>
#include <utility>

#include "isolation/isolation_setting.h"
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

ReleaseBin& forgottenReferences() {
    static ReleaseBin* bin = new ReleaseBin;
    return *bin;
}

const char16_t* textOrNull(const std::u16string& text, bool present) {
    return present ? text.c_str() : nullptr;
}

// Puts a record the page filled in (or did not touch) into the answer.
void answerRecord(wire::Writer& w, NativeValue& record) {
    const bool written = record.type != kUntouched;
    if (!written) record.type = NativeType::Empty;
    w.u8(written ? 1 : 0);
    if (written) w.record(record);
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

ComponentHost& AdapterRemote::host() {
    if (!host_) {
        host_ = std::make_unique<ComponentHost>();
        if (site_) host_->attach(site_->get());
    }
    return *host_;
}

wire::Writer AdapterRemote::begin(wire::Kind kind) const {
    // The depth is one for every component of the browser; the host answers the component's
    // GetEventBufferDepth with the value of its last request.
    return wire::request(kind, eventBufferDepth.load(), id_);
}

bool AdapterRemote::live() const {
    return hasObject_ && library_ && !library_->ended();
}

void AdapterRemote::requireLive() const {
    if (!hasObject_ || !library_) {
        throw lib_exception("The add-in object does not exist (ended or never made)");
    }
}

std::string AdapterRemote::request(wire::Writer& w) {
    std::string reply;
    try {
        reply = library_->request(w.finish());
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
    wire::Writer w = begin(wire::Kind::Create);
    w.text(className).text(libraryPath);
    hasObject_ = ask(w, [](wire::Reader& r) { return r.flag(); });
}

bool AdapterRemote::hasObject() {
    return live();
}

void AdapterRemote::applyLocale(const std::u16string& locale) {
    if (!live()) return;
    wire::Writer w = begin(wire::Kind::ApplyLocale);
    w.text(locale);
    ask(w, [](wire::Reader&) { return 0; });
}

int32_t AdapterRemote::getObjectVersion() {
    if (!live()) return -1;
    wire::Writer w = begin(wire::Kind::GetVersion);
    return ask(w, [](wire::Reader& r) { return r.i32(); });
}

void AdapterRemote::getExtensionName(std::u16string& name) {
    if (!live()) return;
    wire::Writer w = begin(wire::Kind::GetExtensionName);
    bool given = false;
    std::u16string text = ask(w, [&](wire::Reader& r) { return r.text(&given); });
    if (given) name = std::move(text);
}

void AdapterRemote::shutdownObject() {
    if (!live()) return;
    wire::Writer w = begin(wire::Kind::Shutdown);
    // The host says whether the component lives on: until its own call under way returns, it
    // counts as ended already.
    ask(w, [](wire::Reader&) { return 0; });
    hasObject_ = false;
}

void AdapterRemote::destroy() {
    delete this;
}

// ---- Description by number ----

int32_t AdapterRemote::getPropertyCount() {
    if (!live()) return 0;
    wire::Writer w = begin(wire::Kind::PropertyCount);
    return std::max(ask(w, [](wire::Reader& r) { return r.i32(); }), 0);
}

void AdapterRemote::getPropertyName(int32_t property, int32_t selector, std::u16string& name) {
    if (!live()) return;
    wire::Writer w = begin(wire::Kind::PropertyName);
    w.i32(property).i32(selector);
    bool given = false;
    std::u16string text = ask(w, [&](wire::Reader& r) { return r.text(&given); });
    if (given) name = std::move(text);
}

bool AdapterRemote::isPropertyReadable(int32_t property) {
    if (!live()) return false;
    wire::Writer w = begin(wire::Kind::PropertyReadable);
    w.i32(property);
    return ask(w, [](wire::Reader& r) { return r.flag(); });
}

bool AdapterRemote::isPropertyWritable(int32_t property) {
    if (!live()) return false;
    wire::Writer w = begin(wire::Kind::PropertyWritable);
    w.i32(property);
    return ask(w, [](wire::Reader& r) { return r.flag(); });
}

int32_t AdapterRemote::findProperty(const char16_t* name) {
    if (!live()) return -1;
    wire::Writer w = begin(wire::Kind::FindProperty);
    w.text(name);
    return ask(w, [](wire::Reader& r) { return r.i32(); });
}

int32_t AdapterRemote::getMethodCount() {
    if (!live()) return 0;
    wire::Writer w = begin(wire::Kind::MethodCount);
    return std::max(ask(w, [](wire::Reader& r) { return r.i32(); }), 0);
}

void AdapterRemote::getMethodName(int32_t method, int32_t selector, std::u16string& name) {
    if (!live()) return;
    wire::Writer w = begin(wire::Kind::MethodName);
    w.i32(method).i32(selector);
    bool given = false;
    std::u16string text = ask(w, [&](wire::Reader& r) { return r.text(&given); });
    if (given) name = std::move(text);
}

int32_t AdapterRemote::getParameterCount(int32_t method) {
    if (!live()) return 0;
    wire::Writer w = begin(wire::Kind::ParameterCount);
    w.i32(method);
    return ask(w, [](wire::Reader& r) { return r.i32(); });
}

bool AdapterRemote::reservedQueryTrue(int32_t, int32_t) {
    return true;
}

bool AdapterRemote::reservedQueryFalse(int32_t, int32_t) {
    return false;
}

bool AdapterRemote::getParameterDefault(int32_t method, int32_t parameter, NPVariant& value) {
    if (!live()) return false;
    wire::Writer w = begin(wire::Kind::ParameterDefault);
    w.i32(method).i32(parameter);
    NativeRecord record;
    ask(w, [&](wire::Reader& r) {
        r.record(record.get());
        return 0;
    });
    nativeToScript(record.get(), value);
    return true;
}

bool AdapterRemote::hasReturnValue(int32_t method) {
    if (!live()) return false;
    wire::Writer w = begin(wire::Kind::HasReturnValue);
    w.i32(method);
    return ask(w, [](wire::Reader& r) { return r.flag(); });
}

int32_t AdapterRemote::findMethod(const char16_t* name) {
    if (!live()) return -1;
    wire::Writer w = begin(wire::Kind::FindMethod);
    w.text(name);
    return ask(w, [](wire::Reader& r) { return r.i32(); });
}

// ---- Access by name ----

void AdapterRemote::getProperty(const MemberName& name, NPVariant& result) {
    requireLive();
    wire::Writer w = begin(wire::Kind::GetProperty);
    w.text(std::u16string(name.view()));
    NativeRecord record;
    ask(w, [&](wire::Reader& r) {
        r.record(record.get());
        return 0;
    });
    nativeToScript(record.get(), result);
}

void AdapterRemote::setProperty(const MemberName& name, const NPVariant& value) {
    requireLive();
    NativeRecord record;
    // Converted here as the native adapter does; an object value stays Empty.
    scriptToNative(value, record.get());
    wire::Writer w = begin(wire::Kind::SetProperty);
    w.text(std::u16string(name.view())).record(record.get());
    ask(w, [](wire::Reader&) { return 0; });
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
    auto known = parameterCounts_.find(name);
    int32_t expected = known == parameterCounts_.end() ? 0 : known->second;

    // A method whose count the host did not yet report gets the call again with every value
    // once it has; a count that keeps changing under the call is a failure of the method.
    for (int attempt = 0; attempt < 4; ++attempt) {
        wire::Writer w = begin(wire::Kind::CallMethod);
        w.text(name);
        if (isArray) {
            const int32_t send = std::max(0, std::min(length, expected));
            if (send != readSoFar) {
                leading = std::make_unique<ParameterSequence>(send);
                readArrayIntoValues(*array, length, *leading);
                readSoFar = send;
                // The page, called, may have ended the instance meanwhile.
                if (siteLetGo_) throw lib_exception("The plug-in instance has ended");
            }
            w.u8(2).i32(length).records(leading ? leading->data() : nullptr, send);
        } else if (isSingle) {
            w.u8(1).record(single.get());
        } else {
            w.u8(0);
        }
        w.u8(output ? 1 : 0);

        NativeRecord resultRecord;
        bool called = false;
        bool returnsValue = false;
        bool ok = false;
        std::unique_ptr<ParameterSequence> outputs;
        const int32_t count = ask(w, [&](wire::Reader& r) {
            called = r.flag();
            const int32_t parameters = r.i32();
            if (!called) return parameters;
            returnsValue = r.flag();
            if (returnsValue) r.record(resultRecord.get());
            outputs = std::make_unique<ParameterSequence>(r.recordCount());
            for (int32_t i = 0; i < outputs->size(); ++i) r.record((*outputs)[i]);
            ok = r.flag();
            return parameters;
        });
        parameterCounts_[name] = count;
        expected = count;
        if (!called) continue;
        if (returnsValue) nativeToScript(resultRecord.get(), result);
        if (outputs->size() > 0 && output) {
            writeValuesIntoArray(*outputs, ScriptArray(instance_, output, ScriptArray::Borrowed{}));
        }
        if (!ok) throw lib_exception("Error calling method");
        return;
    }
    throw lib_exception("Error calling method");
}

// ---- What the component asks of its host ----

std::string AdapterRemote::serveHostRequest(wire::Reader& r) {
    ComponentHost& part = host();
    IAddInDefBase* base = part.addInBase();
    auto* baseEx = reinterpret_cast<IAddInDefBaseEx*>(base);
    wire::Writer w(wire::Kind::HostAnswer);
    bool a = false;
    bool b = false;
    switch (r.kind()) {
        case wire::Kind::AddError: {
            const uint32_t code = r.u32();
            const std::u16string source = r.text(&a);
            const std::u16string description = r.text(&b);
            const int32_t status = r.i32();
            r.finish();
            w.u8(base->table->AddError(base, static_cast<uint16_t>(code), textOrNull(source, a),
                                       textOrNull(description, b), status)
                     ? 1
                     : 0);
            break;
        }
        case wire::Kind::ReadSetting: {
            const std::u16string name = r.text(&a);
            r.finish();
            NativeRecord record;
            record.get().type = kUntouched;
            int32_t error = 0;
            const bool answered =
                base->table->Read(base, textOrNull(name, a), &record.get(), &error, nullptr) != 0;
            w.u8(answered ? 1 : 0);
            answerRecord(w, record.get());
            break;
        }
        case wire::Kind::WriteSetting: {
            const std::u16string name = r.text(&a);
            NativeRecord record;
            r.record(record.get());
            r.finish();
            w.u8(base->table->Write(base, textOrNull(name, a), &record.get()) ? 1 : 0);
            break;
        }
        case wire::Kind::RegisterProfile: {
            const std::u16string name = r.text(&a);
            r.finish();
            w.u8(base->table->RegisterProfileAs(base, textOrNull(name, a)) ? 1 : 0);
            break;
        }
        case wire::Kind::QueryBox:
        case wire::Kind::MessageBox: {
            const std::u16string text = r.text(&a);
            r.finish();
            IInterface* part0 = baseEx->table->QueryHostInterface(baseEx, TOLVEX_HOST_INTERFACE_MSGBOX);
            auto* box = reinterpret_cast<IMsgBoxN*>(reinterpret_cast<unsigned char*>(part0) -
                                                    TOLVEX_INTERFACE_PART_OFFSET);
            if (r.kind() == wire::Kind::MessageBox) {
                w.u8(box->table->ShowMessageBox(box, textOrNull(text, a)) ? 1 : 0);
                break;
            }
            NativeRecord record;
            record.get().type = kUntouched;
            w.u8(box->table->ShowQueryBox(box, textOrNull(text, a), &record.get()) ? 1 : 0);
            answerRecord(w, record.get());
            break;
        }
        case wire::Kind::HostInfo: {
            r.finish();
            IInterface* part1 =
                baseEx->table->QueryHostInterface(baseEx, TOLVEX_HOST_INTERFACE_PLATFORM_INFO);
            auto* info = reinterpret_cast<IPlatformInfoN*>(reinterpret_cast<unsigned char*>(part1) -
                                                           TOLVEX_INTERFACE_PART_OFFSET);
            const HostInfo* block = info->table->GetHostInfo(info);
            w.u8(block ? 1 : 0);
            if (block) w.text(block->version).text(block->userAgent).i32(block->applicationKind);
            break;
        }
        default:
            throw wire::wire_error("not a host request");
    }
    return w.finish();
}

void AdapterRemote::notice(wire::Reader& r) {
    // On the connection's thread, as a component's own thread calls the host part.
    IAddInDefBase* base = host_->addInBase();
    bool a = false;
    bool b = false;
    bool c = false;
    switch (r.kind()) {
        case wire::Kind::ExternalEvent: {
            const std::u16string source = r.text(&a);
            const std::u16string message = r.text(&b);
            const std::u16string data = r.text(&c);
            r.finish();
            base->table->ExternalEvent(base, textOrNull(source, a), textOrNull(message, b),
                                       textOrNull(data, c));
            return;
        }
        case wire::Kind::SetStatusLine: {
            const std::u16string text = r.text(&a);
            r.finish();
            base->table->SetStatusLine(base, textOrNull(text, a));
            return;
        }
        case wire::Kind::ResetStatusLine:
            r.finish();
            base->table->ResetStatusLine(base);
            return;
        case wire::Kind::SetEventBufferDepth: {
            const int32_t depth = r.i32();
            r.finish();
            base->table->SetEventBufferDepth(base, depth);
            return;
        }
        default:
            throw wire::wire_error("not a notice");
    }
}

// ---- Teardown ----

void AdapterRemote::detachSite(ReleaseBin* bin) noexcept {
    siteLetGo_ = true;
    if (host_) host_->detach();
    if (!site_) return;
    site_->surrenderTo(bin ? *bin : forgottenReferences());
    site_.reset();
}

IAdapterContext* makeIsolatedAdapter(NPP instance, Architecture architecture) {
    try {
        return new AdapterRemote(instance, hostProgramName(architecture));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace tolvex
