// The page's markup as the steps that build its document, in the order a browser's parser takes
// them: open an element (it becomes the place where what follows goes), close it, add text or a
// comment, run a script. Forgiving as browsers are: elements without content close at once,
// the open paragraph, list item or table cell closes where the next one starts, an end tag
// without its element is dropped, whatever is still open closes at the end, and the html, head
// and body elements are implied when the page leaves them out. Entities are decoded; script
// and style content is taken as it stands.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::pagehost {

struct MarkupStep {
    enum class Kind {
        Open,     // `name` with `attributes`; head, body and html name the document's own
        Close,    // the innermost open element
        Text,     // `text` into the open element
        Comment,  // `text`
        Script,   // run the script element just closed: `text` is its code, or `attributes`
                  // name its source
    };
    Kind kind;
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
    int line = 1;  // where the step starts in the markup (for a script, where its code starts)
};

// The whole page: steps under the document, head and body implied where missing.
std::vector<MarkupStep> parseDocument(std::string_view markup);

// A fragment (an element's new content): the steps under that element; scripts in it are
// never run, so no Script steps.
std::vector<MarkupStep> parseFragment(std::string_view markup);

}  // namespace tolvex::pagehost
