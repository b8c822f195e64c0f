// ActiveSessionsResponse::decode: a strict SAX reader of the active-sessions
// reply that fills the records as the events stream by (the reply can list
// many sessions, so no generic value is built).
#include <limits>

#include "tarnwick_host_service/src/host/message.h"
#include "tarnwick_host_service/src/host/message_json.h"

namespace TarnWickV2::host {

namespace {

using namespace json_detail;

constexpr std::string_view kResponse = "struct ActiveSessionsResponse";
constexpr std::string_view kSession = "struct ActiveSession";
// A field's index serves four purposes: its position when a session is sent as an array, its bit
// in Frame::seen, its entry in kSessionRequired, and its case in field_ptr and required_ptr.
// Reordering or adding a name means changing all of them together.
constexpr std::size_t kSessionFields = 7;
constexpr std::string_view kSessionNames[kSessionFields] = {
    "id", "device_id", "owner_id", "org_id", "started_at", "ended_at", "end_reason"};
constexpr bool kSessionRequired[kSessionFields] = {true, true, true, false, true, false, false};

// Keeps one Frame per open container. slot() works out from the top frame which place the next
// value fills, and scalar() and start() accept or refuse the value by that place. Records and
// sessions may each be an object or a positional array. Any handler that returns false has stored
// its message through fail(), which ends the parse.
class ActiveSessionsSax : public SaxBase {
 public:
  ActiveSessionsResponse out;

  bool null() { return scalar(Scalar::Null, [] { return std::string("null"); }); }
  bool boolean(bool v) { return scalar(Scalar::Other, [&] { return describe_bool(v); }); }
  bool number_integer(json::number_integer_t v) {
    // nlohmann reports non-negative integers through number_unsigned, so a count such as -1
    // arrives here and gets the range error rather than a type error.
    if (slot() == Slot::Count) {
      if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<std::uint32_t>::max()) {
        return set_count(static_cast<std::uint32_t>(v));
      }
      return fail("invalid value: " + describe_integer(v) + ", expected u32");
    }
    return scalar(Scalar::Other, [&] { return describe_integer(v); });
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (slot() == Slot::Count) {
      // 4294967295 is the largest count taken; 4294967296 fails here. A number too large for 64
      // bits comes in as a float and fails as a wrong type.
      if (v <= std::numeric_limits<std::uint32_t>::max()) return set_count(static_cast<std::uint32_t>(v));
      return fail("invalid value: " + describe_unsigned(v) + ", expected u32");
    }
    return scalar(Scalar::Other, [&] { return describe_unsigned(v); });
  }
  bool number_float(json::number_float_t v, const std::string&) {
    return scalar(Scalar::Other, [&] { return describe_float(v); });
  }
  bool string(json::string_t& v) {
    if (slot() == Slot::SessionField) {
      *field_ptr(field_index()) = std::move(v);
      return advance();
    }
    return scalar(Scalar::Other, [] { return describe_string(); });
  }

  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }

  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    if (f.kind == Kind::Skip) return true;
    if (f.kind == Kind::Response) {
      // Cleared before the name is matched: otherwise the value of an unknown key would be stored
      // as the field read before it.
      f.current = -1;
      if (k == "count") return claim(f, 0, "count");
      if (k == "data") return claim(f, 1, "data");
      return true;
    }
    // Kind::SessionObj
    f.current = -1;
    for (std::size_t i = 0; i < kSessionFields; ++i) {
      if (k == kSessionNames[i]) return claim(f, static_cast<int>(i), kSessionNames[i]);
    }
    return true;
  }

  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool finish() { return true; }

 private:
  enum class Kind { Response, ResponseArr, Data, SessionObj, SessionArr, Skip };
  enum class Slot { Root, Count, Data, Session, SessionField, Ignored, InSkip };
  enum class Scalar { Null, Other };
  struct Frame {
    Kind kind;
    int current = -1;       // object: the field the next value belongs to (-1 ignored)
    std::size_t index = 0;  // array: the element the next value is
    unsigned seen = 0;      // object: bit per field seen
    int depth = 0;          // skip: nesting below this frame
  };

  // Where the next value goes.
  Slot slot() const {
    if (stack_.empty()) return Slot::Root;
    const Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::Response: return f.current == 0 ? Slot::Count : f.current == 1 ? Slot::Data : Slot::Ignored;
      // In array form the position picks the field, as in [1, [...]]. Elements past the known ones
      // are ignored but still counted, so end() can report the real length.
      case Kind::ResponseArr: return f.index == 0 ? Slot::Count : f.index == 1 ? Slot::Data : Slot::Ignored;
      case Kind::Data: return Slot::Session;
      case Kind::SessionObj: return f.current >= 0 ? Slot::SessionField : Slot::Ignored;
      case Kind::SessionArr: return f.index < kSessionFields ? Slot::SessionField : Slot::Ignored;
      case Kind::Skip: return Slot::InSkip;
    }
    return Slot::Ignored;
  }

  // Valid only while slot() is SessionField, when the top frame is a session and the index is in
  // range.
  int field_index() const {
    const Frame& f = stack_.back();
    return f.kind == Kind::SessionObj ? f.current : static_cast<int>(f.index);
  }

  // The null entries are the optional fields; end() skips them by kSessionRequired before it
  // dereferences the result.
  std::string* required_ptr(int i) {
    ActiveSession& s = out.data.back();
    std::string* p[] = {&s.id, &s.device_id, &s.owner_id, nullptr, &s.started_at, nullptr, nullptr};
    return p[i];
  }
  // The destination of field i of the session being read, as an optional so
  // presence can be tracked uniformly; required fields are copied at the end.
  std::optional<std::string>* field_ptr(int i) {
    ActiveSession& s = out.data.back();
    switch (i) {
      case 3: return &s.org_id;
      case 5: return &s.ended_at;
      case 6: return &s.end_reason;
      // Required fields (0, 1, 2 and 4) wait in required_, so that a missing one can be told from
      // one sent as an empty string.
      default: return &required_[i];
    }
  }

  // The value of the current slot is complete: move on.
  bool advance() {
    Frame& f = stack_.back();
    // Object frames need no step here, since the next key sets the field. The stack must not be
    // empty.
    if (f.kind == Kind::ResponseArr || f.kind == Kind::SessionArr) ++f.index;
    return true;
  }
  void advance_parent() {
    if (!stack_.empty()) advance();
  }

  bool set_count(std::uint32_t v) {
    out.count = v;
    return advance();
  }

  // The description is passed as a callable so that its text is built only when an error needs it.
  template <class Describe>
  bool scalar(Scalar kind, Describe describe_value) {
    switch (slot()) {
      case Slot::Root: return fail(invalid_type(describe_value(), kResponse));
      case Slot::Count: return fail(invalid_type(describe_value(), "u32"));
      case Slot::Data: return fail(invalid_type(describe_value(), "a sequence"));
      case Slot::Session: return fail(invalid_type(describe_value(), kSession));
      case Slot::SessionField:
        // A null optional field is left empty, the same result as an absent one; null for a
        // required field is a type error.
        if (kind == Scalar::Null && !kSessionRequired[field_index()]) return advance();
        return fail(invalid_type(describe_value(), "a string"));
      case Slot::Ignored: return advance();
      case Slot::InSkip: return true;
    }
    return true;
  }

  bool start(bool object) {
    const char* what = object ? "map" : "sequence";
    switch (slot()) {
      case Slot::Root:
        stack_.push_back({object ? Kind::Response : Kind::ResponseArr});
        return true;
      case Slot::Count: return fail(invalid_type(what, "u32"));
      case Slot::Data:
        if (object) return fail(invalid_type(what, "a sequence"));
        stack_.push_back({Kind::Data});
        return true;
      case Slot::Session:
        // The record is appended before its fields arrive because field_ptr and required_ptr write
        // to out.data.back().
        out.data.emplace_back();
        // required_ is shared by all sessions, and its entries stay engaged after their strings
        // are moved out. Without the reset, a second session lacking "id" would pass the check in
        // end().
        for (auto& r : required_) r.reset();
        stack_.push_back({object ? Kind::SessionObj : Kind::SessionArr});
        return true;
      case Slot::SessionField: return fail(invalid_type(what, "a string"));
      // One Skip frame stands for the whole ignored value; containers nested in it only change its
      // depth.
      case Slot::Ignored: stack_.push_back({Kind::Skip}); return true;
      case Slot::InSkip: ++stack_.back().depth; return true;
    }
    return true;
  }

  bool end() {
    // Copied because pop_back below destroys the frame while its kind, index and seen bits are
    // still needed.
    Frame f = stack_.back();
    // For an ignored [[1]], the outer bracket pushes the frame at depth 0 and the inner one raises
    // it to 1. The inner close brings it back to 0, and only the outer close pops the frame.
    if (f.kind == Kind::Skip && f.depth > 0) {
      --stack_.back().depth;
      return true;
    }
    stack_.pop_back();
    switch (f.kind) {
      case Kind::Response:
        // Bits 1 and 2 are fields 0 and 1 as set by claim(). When both are missing, "count" is the
        // one reported.
        if (!(f.seen & 1)) return fail(missing_field("count"));
        if (!(f.seen & 2)) return fail(missing_field("data"));
        return true;
      case Kind::ResponseArr:
        if (f.index < 2) return fail(invalid_length(f.index, struct_with("ActiveSessionsResponse", 2)));
        if (f.index > 2) return fail(invalid_length(f.index, "fewer elements in array"));
        return true;
      case Kind::SessionObj:
      case Kind::SessionArr:
        if (f.kind == Kind::SessionArr && f.index < kSessionFields) {
          return fail(invalid_length(f.index, struct_with("ActiveSession", kSessionFields)));
        }
        if (f.kind == Kind::SessionArr && f.index > kSessionFields) {
          return fail(invalid_length(f.index, "fewer elements in array"));
        }
        // Walks the fields in table order, so the first missing one is named. The strings move
        // into the record only now, when the session has closed.
        for (std::size_t i = 0; i < kSessionFields; ++i) {
          if (!kSessionRequired[i]) continue;
          if (!required_[i]) return fail(missing_field(kSessionNames[i]));
          *required_ptr(static_cast<int>(i)) = std::move(*required_[i]);
        }
        break;
      case Kind::Data:
      case Kind::Skip: break;
    }
    // A closed container counts as one element of the array around it. In [5, [], {}] the index
    // goes 1, 2, 3, and the response then fails with length 3; without this step the extra element
    // would go unnoticed.
    advance_parent();
    return true;
  }

  // A repeated known key fails at the key itself, before its value is read. Field 4, for example,
  // uses bit 16. Unknown keys never get here and may repeat.
  bool claim(Frame& f, int field, std::string_view name) {
    if (f.seen & (1u << field)) return fail(duplicate_field(name));
    f.seen |= 1u << field;
    f.current = field;
    return true;
  }

  std::vector<Frame> stack_;
  std::optional<std::string> required_[kSessionFields];
};

}  // namespace

platform::Result<ActiveSessionsResponse> ActiveSessionsResponse::decode(std::string_view body) {
  ActiveSessionsSax sax;
  if (auto r = run_sax(body, sax); !r) return std::unexpected(r.error());
  return std::move(sax.out);
}

}  // namespace TarnWickV2::host
