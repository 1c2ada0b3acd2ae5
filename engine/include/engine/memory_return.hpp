#pragma once
// Gives the memory that peer connections freed back to the system once the last one has
// left. Their buffers are freed on many threads, into the allocator's per-thread arenas,
// which keep it: after a burst of connections the process would stay at its peak.

#include "engine/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace engine {

// How often the table is looked at; it must have been empty at two looks in a row (so for
// at least this long, the closes' frees done) since entries were last inserted.
inline constexpr std::chrono::seconds MEMORY_RETURN_CHECK_EVERY{1};

// Returns the allocator's free memory to the system (malloc_trim) on a thread of its own:
// it can take a while (tens of milliseconds after hundreds of peers), and holds each arena
// while it does. At most one at a time; a call while one runs does nothing.
void return_free_memory();

// Calls `give_back` each time the table has emptied after insertions, once it has stayed
// empty for MEMORY_RETURN_CHECK_EVERY; never ends by itself.
boost::asio::awaitable<void> run_memory_return(std::shared_ptr<const EngineState> engine,
                                               std::function<void()> give_back = return_free_memory);

}  // namespace engine
