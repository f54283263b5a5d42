#pragma once
// The flush: what the segmenter leaves goes to the store. Settled closed segments are written
// once; the open segment and those held after the last input are kept as rows with what of them
// is settled so far, so a kill loses nothing past the last input and invents nothing. Each kept
// row belongs to one segment, found again by the key the segment keeps from its opening until it
// is settled, never by its start or its program: two segments of one program may start in the
// same millisecond, or the wall clock may be set back onto an earlier start.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/db/db.hpp"

namespace quorvel::agent {

class State;

class SegmentFlush {
  public:
    // Writes the settled closed segments, and keeps what is settled of the open one and of those
    // held (closed ones after a session end), holding the store throughout (store, then
    // segmenter). Segments that could not be written go back to the front of the segmenter's
    // list and the error is answered. The number taken once every closed one is stored; a
    // failure of the kept rows alone is only logged.
    db::DbResult<std::size_t> run(State& state);

  private:
    // A row the store keeps for a segment not yet settled.
    struct KeptRow {
        std::string id;
        std::uint64_t key = 0;
        std::int64_t started_at = 0;
    };
    // Touched only under the store's lock, which a run holds throughout, so two runs take turns.
    std::optional<KeptRow> open_;
    std::vector<KeptRow> held_;
};

}  // namespace quorvel::agent
