// The component host program: started by the plug-in with the far ends of two anonymous
// channels (one for calls and their answers, one for what the components tell),
// it loads the component library the plug-in names and serves that library's objects across
// them.
#include <cstdio>
#include <utility>
#include <vector>

#include "host/component_server.h"
#include "platform/frame_channel.h"

int main(int argc, char** argv) {
    std::vector<tolvex::platform::FrameChannel> channels =
        tolvex::platform::inheritedFrameChannels(argc, argv);
    if (channels.size() != 2) {
        std::fputs("This program is started by the plug-in.\n", stderr);
        return 2;
    }
    tolvex::component_host::ComponentServer server(std::move(channels[0]), std::move(channels[1]));
    server.run();
}
