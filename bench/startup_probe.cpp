// Start-up time of a window program, seen from the X server: starts the
// program and prints the microseconds from fork to its top-level window
// being mapped and to the first drawing into it, then ends the program.
//
//   startup_probe TIMEOUT_MS PROGRAM [ARGS...]
//   -> "map <us> paint <us>"   (exit 0), or a message and exit 1
//
// Damage is tracked from the moment a top-level is created, so the first
// drawing cannot slip past before the probe starts watching.
#include "tests/support/clock.h"

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: startup_probe TIMEOUT_MS PROGRAM [ARGS...]\n");
        return 2;
    }
    const long long timeout = std::atoll(argv[1]) * 1000LL;
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "startup_probe: no X display\n");
        return 1;
    }
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (!ext || !ext->present) {
        std::fprintf(stderr, "startup_probe: the X server has no DAMAGE extension\n");
        return 1;
    }
    free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));   // selection is in place

    const long long t0 = monotonicUs();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    long long mapped = -1, painted = -1;
    xcb_window_t shown = XCB_NONE;
    std::set<xcb_window_t> watched;
    const int fd = xcb_get_file_descriptor(c);
    while (painted < 0) {
        const long long left = t0 + timeout - monotonicUs();
        if (left <= 0 || xcb_connection_has_error(c))
            break;
        xcb_generic_event_t *e = xcb_poll_for_event(c);
        if (!e) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, int(left / 1000) + 1);
            continue;
        }
        const int type = e->response_type & 0x7F;
        if (type == XCB_CREATE_NOTIFY) {
            auto *ev = reinterpret_cast<xcb_create_notify_event_t *>(e);
            if (ev->parent == root && !ev->override_redirect) {
                xcb_damage_create(c, xcb_generate_id(c), ev->window,
                                  XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                watched.insert(ev->window);
                xcb_flush(c);
            }
        } else if (type == XCB_MAP_NOTIFY) {
            auto *ev = reinterpret_cast<xcb_map_notify_event_t *>(e);
            if (mapped < 0 && !ev->override_redirect && watched.count(ev->window)) {
                mapped = monotonicUs() - t0;
                shown = ev->window;
            }
        } else if (type == ext->first_event + XCB_DAMAGE_NOTIFY) {
            auto *ev = reinterpret_cast<xcb_damage_notify_event_t *>(e);
            if (mapped >= 0 && ev->drawable == shown)
                painted = monotonicUs() - t0;
        }
        free(e);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    xcb_disconnect(c);
    if (painted < 0) {
        std::fprintf(stderr, "startup_probe: %s showed no window within %s ms\n", argv[2], argv[1]);
        return 1;
    }
    std::printf("map %lld paint %lld\n", mapped, painted);
    return 0;
}
