/*
 * Turns the page's embed requests into plug-in instances and ends them again. The script side
 * knows an embed by an integer handle, which is its position in embeds_, so entries stay in place
 * until clear() empties the list. A request picks a plug-in file by type, starts that plug-in on
 * first use and creates an instance with a window. Removal outside a plug-in call only marks the
 * embed, and endRemoved() ends it later; endAll() ends whatever is left. findPlugins() must run
 * before the first request, or no type matches.
 */
#include "embeds.h"

#include <algorithm>
#include <cstdlib>

#include "books.h"

namespace tolvex::pagehost {

using testbrowser::InstanceOptions;
using testbrowser::ObjectRef;
using testbrowser::Plugin;

Embeds::Embeds(ScriptEngine& engine, ValueBridge& bridge, testbrowser::Browser& browser,
               std::filesystem::path pluginDir)
    : engine_(engine), bridge_(bridge), browser_(browser), pluginDir_(std::move(pluginDir)) {}

void Embeds::bind(duk_idx_t host) {
    engine_.putFunction(host, "embedNew", hostEmbedNew, 2, this);
    engine_.putFunction(host, "embedScriptable", hostEmbedScriptable, 1, this);
    engine_.putFunction(host, "embedRemove", hostEmbedRemove, 1, this);
}

void Embeds::findPlugins() {
    pluginFiles_ = pagehost::findPlugins(pluginDir_);
    if (pluginFiles_.empty()) note("no plug-ins in " + pluginDir_.string());
}

// Answers the new embed's handle, or -1 when no file handles the type, the plug-in did not start
// or the instance is not alive. Each of these failures also sets noPlugin_, which missedPlugin()
// reports.
int Embeds::newEmbed(const std::string& type,
                     std::vector<std::pair<std::string, std::string>> attributes) {
    std::string wanted = type;
    // Only A to Z are folded, so the result does not depend on the locale: "Application/X-Demo" is
    // looked up as "application/x-demo". The candidates' types are compared as they stand, and the
    // first file that lists the type wins.
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    const PluginFile* file = nullptr;
    for (const PluginFile& candidate : pluginFiles_) {
        if (std::find(candidate.mimeTypes.begin(), candidate.mimeTypes.end(), wanted) !=
            candidate.mimeTypes.end()) {
            file = &candidate;
            break;
        }
    }
    if (!file) {
        // A page with ten embeds of the same unknown type gets one note, not ten.
        if (std::find(missingTypes_.begin(), missingTypes_.end(), wanted) == missingTypes_.end()) {
            missingTypes_.push_back(wanted);
            note("no plug-in in " + pluginDir_.string() + " handles \"" + type + "\"");
        }
        noPlugin_ = true;
        return -1;
    }
    // The entry is kept even when the start fails, so later embeds of the same file neither start
    // it again nor repeat the note; they go straight to the -1 below.
    std::unique_ptr<Plugin>& plugin = plugins_[file->path];
    if (!plugin) {
        plugin = std::make_unique<Plugin>(browser_, file->path.u16string());
        if (!plugin->started()) {
            note("the plug-in " + file->path.string() + " did not start: " + plugin->failure());
        }
    }
    if (!plugin->started()) {
        noPlugin_ = true;
        return -1;
    }
    InstanceOptions instanceOptions;
    instanceOptions.mimeType = type;
    instanceOptions.mode = NP_EMBED;
    instanceOptions.attributes = std::move(attributes);
    uint32_t width = 0, height = 0;
    // atoi reads leading digits only: "50%" gives 50, while "auto" and "-5" both end up as 0. A
    // missing attribute leaves 0 as well.
    for (const auto& [name, value] : instanceOptions.attributes) {
        if (name == "width") width = static_cast<uint32_t>(std::max(0, std::atoi(value.c_str())));
        if (name == "height") height = static_cast<uint32_t>(std::max(0, std::atoi(value.c_str())));
    }
    auto embed = std::make_unique<Embed>();
    embed->instance = &plugin->newInstance(std::move(instanceOptions));
    if (!embed->instance->alive()) {
        note("NPP_New for \"" + type + "\" answered " +
             std::to_string(embed->instance->newResult()));
        noPlugin_ = true;
        return -1;
    }
    // A windowless plug-in's place on the page, as a browser gives it once laid out.
    embed->window.window = nullptr;
    embed->window.width = width;
    embed->window.height = height;
    // NPRect's order is top, left, bottom, right, hence height before width: a 300 by 200 embed
    // gets {0, 0, 200, 300}.
    embed->window.clipRect =
        NPRect{0, 0, static_cast<uint16_t>(height), static_cast<uint16_t>(width)};
    embed->window.type = NPWindowTypeDrawable;
    // The address handed over lies inside the heap-allocated Embed, so it stays valid when embeds_
    // grows and moves its pointers.
    embed->instance->setWindow(&embed->window);
    embeds_.push_back(std::move(embed));
    return static_cast<int>(embeds_.size() - 1);
}

// The ended flag is set before destroy() because the plug-in may call page functions from there; a
// removal of the same embed then finds it ended and does not destroy it twice. The shared life is
// marked only after destroy() has returned, so until then its other holders still see a running
// instance.
void Embeds::endEmbed(Embed& embed) {
    embed.ended = true;
    if (embed.instance && embed.instance->alive()) embed.instance->destroy();
    embed.life->ended = true;
    // The position found here is the handle the script got from embedNew, so pluginEnded can tell
    // which element lost its instance.
    const auto index = std::find_if(embeds_.begin(), embeds_.end(),
                                    [&](const auto& e) { return e.get() == &embed; }) -
                       embeds_.begin();
    engine_.protectedCall(
        [&](duk_context* ctx) {
            engine_.pushPreludeFunction("pluginEnded");
            duk_push_int(ctx, static_cast<duk_int_t>(index));
            duk_call(ctx, 1);
        },
        "while an embed's instance ended");
}

void Embeds::endRemoved() {
    for (const auto& embed : embeds_) {
        if (embed->ending && !embed->ended) endEmbed(*embed);
    }
}

// Each embed's instance ends in document order (NPP_Destroy, with the browser's pending-call
// and teardown behaviours), then those removed whose turn never ended.
void Embeds::endAll() {
    // The handles are copied out before the first instance ends, since each endEmbed() calls back
    // into the prelude and the walk must not depend on its array meanwhile.
    std::vector<int> handles;
    engine_.protectedCall(
        [&](duk_context* ctx) {
            engine_.pushPreludeFunction("pluginHandles");
            duk_call(ctx, 0);
            const duk_size_t count = duk_get_length(ctx, -1);
            for (duk_size_t i = 0; i < count; ++i) {
                duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(i));
                handles.push_back(duk_get_int(ctx, -1));
                duk_pop(ctx);
            }
        },
        "while the page ended");
    for (const int handle : handles) {
        // Handles without an entry are passed over, such as the -1 that newEmbed() answers for a
        // failed embed.
        if (handle >= 0 && static_cast<std::size_t>(handle) < embeds_.size()) {
            endEmbed(*embeds_[static_cast<std::size_t>(handle)]);
        }
    }
    // Embeds the prelude did not list are ended here in the order they were created. If the call
    // above failed before listing any, that is all that have not ended yet.
    for (const auto& embed : embeds_) {
        if (!embed->ended) endEmbed(*embed);
    }
}

bool Embeds::anyAlive() const {
    return std::any_of(embeds_.begin(), embeds_.end(), [](const auto& embed) {
        return !embed->ended && embed->instance && embed->instance->alive();
    });
}

void Embeds::clear() {
    embeds_.clear();
}

// Answers null for a handle outside embeds_, including -1, so callers must check before use.
Embeds::Embed* Embeds::embedAt(duk_idx_t index) {
    const int at = duk_to_int(engine_.context(), index);
    if (at < 0 || static_cast<std::size_t>(at) >= embeds_.size()) return nullptr;
    return embeds_[static_cast<std::size_t>(at)].get();
}

duk_ret_t Embeds::hostEmbedNew(duk_context* ctx) {
    Embeds& embeds = ScriptEngine::ownerOf<Embeds>(ctx);
    const std::string mimeType = stringAt(ctx, 0);
    std::vector<std::pair<std::string, std::string>> attributes;
    // Attributes arrive as an array of [name, value] pairs; anything but an object here means no
    // attributes.
    const duk_size_t count = duk_is_object(ctx, 1) ? duk_get_length(ctx, 1) : 0;
    for (duk_size_t i = 0; i < count; ++i) {
        duk_get_prop_index(ctx, 1, static_cast<duk_uarridx_t>(i));
        // The stack holds the pair, then its name, then its value, which is why the name is read
        // at -2 and the value at -1, and three entries are popped per round.
        duk_get_prop_index(ctx, -1, 0);
        duk_get_prop_index(ctx, -2, 1);
        std::string name = stringAt(ctx, -2);
        std::string value = stringAt(ctx, -1);
        attributes.emplace_back(std::move(name), std::move(value));
        duk_pop_3(ctx);
    }
    duk_push_int(ctx, embeds.newEmbed(mimeType, std::move(attributes)));
    return 1;
}

// The script gets undefined for an unknown handle, null for an instance that is no longer alive,
// and otherwise the face of the scriptable object, tied to the embed's life.
duk_ret_t Embeds::hostEmbedScriptable(duk_context* ctx) {
    Embeds& embeds = ScriptEngine::ownerOf<Embeds>(ctx);
    Embed* embed = embeds.embedAt(0);
    if (!embed) return 0;
    if (embed->ended || !embed->instance->alive()) {
        duk_push_null(ctx);
        return 1;
    }
    ObjectRef object;
    {
        // The block ends the PluginCall as soon as the plug-in has answered, so pushing the face
        // is not counted as part of that call.
        ValueBridge::PluginCall call(embeds.bridge_, embed->life);
        object = embed->instance->scriptableObject();
    }
    embeds.bridge_.pushPluginFace(std::move(object), embed->life);
    return 1;
}

// An embed that left the document loses its instance once the script that removed it has
// returned; removed by a page function the plug-in called, at once, inside that call, as
// QtWebKit does: the plug-in's own call is then still under way beneath NPP_Destroy.
duk_ret_t Embeds::hostEmbedRemove(duk_context* ctx) {
    Embeds& embeds = ScriptEngine::ownerOf<Embeds>(ctx);
    Embed* embed = embeds.embedAt(0);
    if (!embed) return 0;
    // The mark is set in both cases; outside a plug-in call it is all that happens, and
    // endRemoved() picks the embed up between turns.
    embed->ending = true;
    if (embeds.bridge_.insidePluginCall() && !embed->ended) embeds.endEmbed(*embed);
    return 0;
}

}  // namespace tolvex::pagehost
