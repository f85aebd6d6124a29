// The page around the plug-in: the window object and the document's origin it answers for,
// and the page's end, when every page object lets go of what it holds.
#include <cctype>
#include <cstring>

#include "browser/browser_core.h"
#include "browser/identifiers.h"
#include "browser/page_object.h"

namespace tolvex::testbrowser::detail {

// ---- The window ----

NPError Core::windowObject(NPP npp, NPObject** out) {
    if (!out) {
        violation("getvalue", "gives no place for the window object");
        return NPERR_INVALID_PARAM;
    }
    if (!plausibleInstance(npp, "getvalue") || !isLiveInstance(npp)) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    if (!window_) return NPERR_GENERIC_ERROR;  // the page has closed
    *out = retain(window_, "getvalue");
    pluginGained(window_, npp);
    return NPERR_NO_ERROR;
}

bool Core::evaluate(const NPString* script, NPVariant* result) {
    if (!result) {
        violation("evaluate", "gives no result slot");
        return false;
    }
    result->type = NPVariantType_Void;
    if (!script || (script->UTF8Length > 0 && !script->UTF8Characters)) {
        violation("evaluate", "gives no script");
        return false;
    }
    if (!evaluator) return false;
    // A copy: the script may end the page's engine while it runs.
    const PageEvaluator engine = evaluator;
    const std::optional<Value> answer =
        engine(std::string(script->UTF8Characters, script->UTF8Length));
    if (!answer) return false;
    write(*answer, *result);
    return true;
}

NPError Core::documentOrigin(NPP npp, char** out) {
    if (!out) {
        violation("getvalue", "gives no place for the document's origin");
        return NPERR_INVALID_PARAM;
    }
    if (!plausibleInstance(npp, "getvalue") || !isLiveInstance(npp)) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    if (refusesDocumentOrigin || !window_) return NPERR_GENERIC_ERROR;
    if (givenDocumentOrigin) return answerText(*givenDocumentOrigin, out);
    const Value* location = window_->value(stringIdentifier("location"));
    if (!location || location->type() != Value::Type::Object) return NPERR_GENERIC_ERROR;
    const ObjectRecord* record = find(location->object());
    if (!record || !record->alive || record->origin != ObjectOrigin::Page) {
        return NPERR_GENERIC_ERROR;
    }
    const Value* href =
        static_cast<PageObject*>(location->object())->value(stringIdentifier("href"));
    if (!href || href->type() != Value::Type::String) return NPERR_GENERIC_ERROR;
    const std::string& address = href->string();
    std::string origin = "null";
    const std::size_t colon = address.find(':');
    if (colon != std::string::npos && address.compare(colon, 3, "://") == 0) {
        std::string scheme = address.substr(0, colon);
        std::string authority = address.substr(colon + 3);
        authority = authority.substr(0, authority.find_first_of("/?#\\"));
        if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
            authority.erase(0, at + 1);
        }
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : authority) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        origin = scheme == "file" ? "file://" : scheme + "://" + authority;
    }
    return answerText(origin, out);
}

NPError Core::answerText(const std::string& text, char** out) {
    char* block = static_cast<char*>(allocate(text.size() + 1));
    if (!block) return NPERR_OUT_OF_MEMORY_ERROR;
    std::memcpy(block, text.c_str(), text.size() + 1);
    *out = block;
    return NPERR_NO_ERROR;
}

void Core::closePage() {
    if (!window_) return;
    // As the page's script ends, every page object lets go of what it holds (cycles among
    // page objects included); what still lives afterwards is held from outside the page.
    std::vector<PageObject*> pages;
    for (const auto& [object, record] : objects_) {
        if (record.alive && record.origin == ObjectOrigin::Page) {
            pages.push_back(static_cast<PageObject*>(object));
        }
    }
    for (PageObject* page : pages) {
        if (find(page)->alive) page->clear();
    }
    PageObject* window = std::exchange(window_, nullptr);
    release(window, "closing the page");
}

}  // namespace tolvex::testbrowser::detail
