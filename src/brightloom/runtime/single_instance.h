#pragma once
// The single-instance guard: one running instance per user, and the show-window signal by which a
// second start brings the running instance's window to the front.
//
// The guard is the named mutex SINGLE_INSTANCE_MUTEX_NAME, the signal the named auto-reset event
// SHOW_WINDOW_EVENT_NAME (platform/named_objects.h). Once taken, both are kept for the life of the
// process and never released before it ends. The guard functions run on the main thread during
// start-up; the UI thread watches show_event_handle() afterwards.

#include <string_view>

#include "brightloom/platform/named_objects.h"

namespace brightloom {

inline constexpr std::string_view SINGLE_INSTANCE_MUTEX_NAME = "Local\\Quillmarsh_SingleInstance_v1";
inline constexpr std::string_view SHOW_WINDOW_EVENT_NAME = "Local\\Quillmarsh_ShowWindow_v1";

// True when this process holds the guard, taking it now if nobody does; true at once on every
// later call in the same process. False when another instance holds it, after setting that
// instance's show-window event; false as well when the named objects cannot be made, which the
// caller treats as another instance running. Never throws.
bool acquire_single_instance();

// The show-window event of the held guard, or null when this process does not hold the guard.
// The pointer stays valid until the process ends.
platform::NamedEvent* show_event_handle();

}  // namespace brightloom
