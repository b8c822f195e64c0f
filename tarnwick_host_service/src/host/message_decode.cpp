// BackendMessage::decode: a strict SAX reader of one WebSocket text frame.
//
// "type" is matched as it streams by; "source", "target" and "payload" are
// captured as generic values and read once the object has closed (the payload
// record depends on the type, which may come after it); other keys are
// skipped without building anything.
#include <span>

#include "tarnwick_host_service/src/host/message.h"
#include "tarnwick_host_service/src/host/message_json.h"

namespace TarnWickV2::host {

namespace {

using namespace json_detail;

constexpr std::string_view kExpectedMessage =
    "a WebSocket message with type, source, target, and payload fields";
// Kept by hand beside kWireNames: a new type must be added to both, or the error text will not
// list it.
constexpr std::string_view kVariants =
    "one of `join_request`, `join_response`, `error`, `restart_host`, `start_session`, "
    "`end_session`, `update_host`";
// The index of a name is cast to MessageType, so this order must match the numeric values of the
// enumerators.
constexpr std::string_view kWireNames[] = {"join_request", "join_response", "error",
                                           "restart_host", "start_session", "end_session",
                                           "update_host"};

std::optional<MessageType> message_type_from_wire(std::string_view s) {
  for (std::size_t i = 0; i < std::size(kWireNames); ++i) {
    if (kWireNames[i] == s) return static_cast<MessageType>(i);
  }
  return std::nullopt;
}

// ---- Identifier (read from a captured value; any failure means "default") ----

std::optional<IdentifierType> identifier_type(const json& v) {
  // Accepts the name as a plain string or as the single key of an object whose value is null, so
  // "host" and {"host": null} read the same. The pointer refers into v and nothing is copied.
  const std::string* s = nullptr;
  if (v.is_string()) {
    s = v.get_ptr<const std::string*>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    s = &v.begin().key();
  }
  if (!s) return std::nullopt;
  if (*s == "host") return IdentifierType::Host;
  if (*s == "client") return IdentifierType::Client;
  if (s->empty()) return IdentifierType::Unspecified;
  return std::nullopt;
}

// The outer optional tells whether the value could be read, the inner one whether there is an id.
// Null gives a readable "no id", while a malformed UUID or another type gives nullopt.
std::optional<std::optional<Uuid>> identifier_id(const json& v) {
  if (v.is_null()) return std::optional<Uuid>{};
  if (!v.is_string()) return std::nullopt;
  auto id = Uuid::parse(v.get_ref<const std::string&>());
  if (!id) return std::nullopt;
  return std::optional<Uuid>{*id};
}

// Takes an object with "type" and perhaps "id", or an array of exactly two elements in that order.
// An object may leave out "id", but "type" is needed in both forms.
std::optional<Identifier> read_identifier(const json& v) {
  const json* type = nullptr;
  const json* id = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("type"); it != v.end()) type = &*it;
    if (auto it = v.find("id"); it != v.end()) id = &*it;
  } else if (v.is_array() && v.size() == 2) {
    type = &v[0];
    id = &v[1];
  }
  if (!type) return std::nullopt;
  auto t = identifier_type(*type);
  if (!t) return std::nullopt;
  Identifier out{*t, std::nullopt};
  if (id) {
    auto parsed = identifier_id(*id);
    // A bad id spoils the whole identifier even when its type was valid; the caller then falls
    // back to the default one.
    if (!parsed) return std::nullopt;
    out.id = *parsed;
  }
  return out;
}

// ---- Payload records (read from the captured generic value) ----

struct FieldSpec {
  std::string_view name;
  bool required;
  bool uuid;
};

using Fields = std::vector<std::optional<std::string>>;

// An empty optional means null for an optional field. Null for a required field falls through to
// the type error at the end.
platform::Result<std::optional<std::string>> read_field(const json& e, const FieldSpec& f) {
  if (e.is_null() && !f.required) return std::optional<std::string>{};
  if (e.is_string()) {
    const auto& s = e.get_ref<const std::string&>();
    // The UUID is only checked here and the field keeps its text, so that all fields share one
    // type; read_payload parses it again.
    if (f.uuid) {
      if (auto id = Uuid::parse(s); !id) return std::unexpected(id.error());
    }
    return std::optional<std::string>{s};
  }
  return platform::fail(invalid_type(describe(e), f.uuid ? "a formatted UUID string" : "a string"));
}

// Reads a record from an object by name or from an array by position. The result has one slot per
// spec in spec order, whatever the order of the input, and callers index it by that order.
platform::Result<Fields> read_record(const json& v, std::string_view name,
                                     std::span<const FieldSpec> specs) {
  Fields out(specs.size());
  if (v.is_object()) {
    // Members in the order the generic value holds them; unknown keys ignored.
    for (auto it = v.begin(); it != v.end(); ++it) {
      // nlohmann keeps members sorted by key by default, which decides the error when two are bad:
      // turn_pass is reported before turn_user, although the spec lists turn_user first.
      for (std::size_t i = 0; i < specs.size(); ++i) {
        if (it.key() != specs[i].name) continue;
        auto f = read_field(it.value(), specs[i]);
        if (!f) return std::unexpected(f.error());
        out[i] = std::move(*f);
      }
    }
    for (std::size_t i = 0; i < specs.size(); ++i) {
      // A required field sent as null has already failed in read_field, so an empty slot here
      // means that the key was absent.
      if (specs[i].required && !out[i]) {
        if (!v.contains(specs[i].name)) return platform::fail(missing_field(specs[i].name));
      }
    }
    return out;
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < specs.size(); ++i) {
      // The array form needs every position, optional ones included: a join request of ["x"] fails
      // with length 1, while ["x", null] is accepted. Testing inside the loop means a bad earlier
      // element is reported before the short length.
      if (i >= v.size()) return platform::fail(invalid_length(v.size(), struct_with(name, specs.size())));
      auto f = read_field(v[i], specs[i]);
      if (!f) return std::unexpected(f.error());
      out[i] = std::move(*f);
    }
    if (v.size() > specs.size()) {
      return platform::fail(invalid_length(v.size(), "fewer elements in array"));
    }
    return out;
  }
  return platform::fail(invalid_type(describe(v), "struct " + std::string(name)));
}

// Each case reads its record and, on failure, breaks to the shared error return below. The slot
// numbers follow the order of the spec tables, so the two must change together.
platform::Result<MessagePayload> read_payload(MessageType type, const json& v) {
  static constexpr FieldSpec kJoinReq[] = {{"version", true, false}, {"host_id", false, false}};
  static constexpr FieldSpec kJoinResp[] = {{"turn_user", false, true}, {"turn_pass", false, false}};
  static constexpr FieldSpec kError[] = {{"code", true, false}, {"message", false, false}};
  static constexpr FieldSpec kRestart[] = {{"reason", false, false}};
  static constexpr FieldSpec kSession[] = {{"session_id", true, false}};

  auto read = [&](std::string_view name, std::span<const FieldSpec> specs) {
    return read_record(v, name, specs);
  };
  platform::Result<Fields> f;
  switch (type) {
    case MessageType::JoinRequest:
      // Slot 0 can be dereferenced without a test because read_record fails when a required field
      // is missing.
      if (f = read("JoinRequestPayload", kJoinReq); !f) break;
      return JoinRequestPayload{std::move(*(*f)[0]), std::move((*f)[1])};
    case MessageType::JoinResponse: {
      if (f = read("JoinResponsePayload", kJoinResp); !f) break;
      std::optional<Uuid> user;
      // This cannot fail, as read_field has already parsed the same text.
      if ((*f)[0]) user = *Uuid::parse(*(*f)[0]);
      return JoinResponsePayload{user, std::move((*f)[1])};
    }
    case MessageType::Error:
      if (f = read("ErrorPayload", kError); !f) break;
      return ErrorPayload{std::move(*(*f)[0]), std::move((*f)[1])};
    case MessageType::RestartHost:
      if (f = read("RestartHostPayload", kRestart); !f) break;
      return RestartHostPayload{std::move((*f)[0])};
    case MessageType::StartSession:
      if (f = read("StartSessionPayload", kSession); !f) break;
      return StartSessionPayload{std::move(*(*f)[0])};
    case MessageType::EndSession:
      if (f = read("EndSessionPayload", kSession); !f) break;
      return EndSessionPayload{std::move(*(*f)[0])};
    case MessageType::UpdateHost:
      return EmptyPayload{};
  }
  return std::unexpected(f.error());
}

// ---- The streaming part ----

class MessageSax : public SaxBase {
 public:
  // Filled in as the values complete; its payload is set last, by finish().
  BackendMessage msg;

  // Passing nullptr gives scalar() a distinct type for null, which it needs to accept the null in
  // {"variant": null}.
  bool null() { return scalar(nullptr, [&] { return "null"; }); }
  bool boolean(bool v) { return scalar(v, [&] { return describe_bool(v); }); }
  bool number_integer(json::number_integer_t v) {
    return scalar(v, [&] { return describe_integer(v); });
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar(v, [&] { return describe_unsigned(v); });
  }
  bool number_float(json::number_float_t v, const std::string&) {
    return scalar(v, [&] { return describe_float(v); });
  }
  bool string(json::string_t& v) {
    // In this mode a value can only belong to "type", since every other key switches to Capture or
    // Skip before its value arrives.
    if (mode_ == Mode::InMsg) {  // the value of "type"
      auto t = message_type_from_wire(v);
      if (!t) return fail("unknown variant `" + v + "`, expected " + std::string(kVariants));
      msg.type = *t;
      return true;
    }
    return scalar(std::move(v), [] { return describe_string(); });
  }

  bool start_object(std::size_t) {
    switch (mode_) {
      case Mode::Start: mode_ = Mode::InMsg; return true;
      // An object in the place of the type's string: the variant is its only key and the value
      // must be null.
      case Mode::InMsg: mode_ = Mode::TypeMapKey; return true;  // {"variant": null}
      case Mode::Capture: dom_.start_object(); return true;
      case Mode::Skip: ++skip_depth_; return true;
      default: return fail(invalid_type("map", "unit"));
    }
  }
  bool start_array(std::size_t) {
    switch (mode_) {
      case Mode::Start: return fail(invalid_type("sequence", kExpectedMessage));
      case Mode::Capture: dom_.start_array(); return true;
      case Mode::Skip: ++skip_depth_; return true;
      case Mode::InMsg: return fail(invalid_type("sequence", "enum MessageType"));
      default: return fail(invalid_type("sequence", "unit"));
    }
  }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(json::string_t& k) {
    switch (mode_) {
      case Mode::Capture: dom_.key(k); return true;
      case Mode::Skip: return true;
      case Mode::TypeMapKey: {
        auto t = message_type_from_wire(k);
        if (!t) return fail("unknown variant `" + k + "`, expected " + std::string(kVariants));
        msg.type = *t;
        mode_ = Mode::TypeMapValue;
        return true;
      }
      // The one allowed pair has been read, so a second key is an error whatever its name.
      case Mode::TypeMapEnd: return fail("expected a map with a single key");
      default: break;
    }
    // A member of the message object.
    if (k == "type") return claim(kType, "type", Mode::InMsg);
    if (k == "source") return claim(kSource, "source", Mode::Capture);
    if (k == "target") return claim(kTarget, "target", Mode::Capture);
    if (k == "payload") return claim(kPayload, "payload", Mode::Capture);
    current_ = 0;
    mode_ = Mode::Skip;
    // Depth 0 means that the value itself is still to come, so a scalar ends the skip at once and
    // a container ends it at its matching close.
    skip_depth_ = 0;
    return true;
  }

  // After the message object has closed: required fields and the payload.
  bool finish() {
    if (!(seen_ & kType)) return fail(missing_field("type"));
    // An absent payload, null and {} all count as empty for every type, so the required fields of
    // the record are not asked for. An empty array is not covered: [] for restart_host goes to
    // read_payload and fails with length 0.
    const bool empty = !(seen_ & kPayload) || payload_.is_null() ||
                       (payload_.is_object() && payload_.empty());
    if (empty) {
      msg.payload = EmptyPayload{};
      return true;
    }
    // Has to come before read_payload, which returns an empty payload for this type without
    // looking at the value.
    if (msg.type == MessageType::UpdateHost) return fail("UpdateHost payload is not supported");
    auto p = read_payload(msg.type, payload_);
    if (!p) {
      return fail("Failed to deserialize " + std::string(log_name(msg.type)) +
                  " payload: " + p.error().message);
    }
    msg.payload = std::move(*p);
    return true;
  }

 private:
  enum class Mode { Start, InMsg, TypeMapKey, TypeMapValue, TypeMapEnd, Capture, Skip, Done };
  static constexpr unsigned kType = 1, kSource = 2, kTarget = 4, kPayload = 8;

  bool claim(unsigned bit, std::string_view name, Mode next) {
    // Repeating one of the four known members fails the whole message, while repeated unknown keys
    // are skipped.
    if (seen_ & bit) return fail(duplicate_field(name));
    seen_ |= bit;
    current_ = bit;
    mode_ = next;
    // The builder is reused for each captured member. Without the reset, a repeated key noted in
    // "source" would also make "target" fall back to the default.
    if (next == Mode::Capture) dom_.reset();
    return true;
  }

  template <class V, class Describe>
  bool scalar(V&& v, Describe describe_value) {
    switch (mode_) {
      case Mode::Capture:
        dom_.value(json(std::forward<V>(v)));
        // True at once when the member is a bare scalar; inside a container it stays false until
        // the outermost one closes.
        if (dom_.done()) captured();
        return true;
      case Mode::Skip:
        if (skip_depth_ == 0) mode_ = Mode::InMsg;
        return true;
      case Mode::Start: return fail(invalid_type(describe_value(), kExpectedMessage));
      case Mode::InMsg: return fail(invalid_type(describe_value(), "enum MessageType"));
      case Mode::TypeMapValue:
        // Chosen at compile time, so only the instantiation for null can complete the pair; any
        // other scalar is a type error.
        if constexpr (std::is_same_v<std::decay_t<V>, std::nullptr_t>) {
          mode_ = Mode::TypeMapEnd;
          return true;
        }
        return fail(invalid_type(describe_value(), "unit"));
      default: return fail(invalid_type(describe_value(), "unit"));
    }
  }

  bool end() {
    switch (mode_) {
      case Mode::Capture:
        dom_.end();
        if (dom_.done()) captured();
        return true;
      case Mode::Skip:
        // For an unknown member {"a": [1]} the depth goes 1, 2, then 1 and 0 at the closes. The
        // scalar inside leaves the mode alone because the depth is not 0 at that point.
        if (--skip_depth_ == 0) mode_ = Mode::InMsg;
        return true;
      case Mode::InMsg: mode_ = Mode::Done; return true;
      case Mode::TypeMapEnd: mode_ = Mode::InMsg; return true;
      // Reached by {"type": {}}, where the inner object closes before any variant key was read.
      default: return fail("expected a map with a single key");
    }
  }

  void captured() {
    mode_ = Mode::InMsg;
    if (current_ == kPayload) {
      // Moved out of the builder because a "source" or "target" that follows would reset it.
      // Repeated keys are not refused here; the last value stands.
      payload_ = std::move(dom_.root());
      return;
    }
    // An unreadable identifier (a repeated key included) is the default one.
    std::optional<Identifier> id;
    // Unlike a bad payload, a bad identifier does not fail the message.
    if (!dom_.duplicate()) id = read_identifier(dom_.root());
    (current_ == kSource ? msg.source : msg.target) = id.value_or(Identifier{});
  }

  Mode mode_ = Mode::Start;
  // seen_ gathers the bits of the members met so far, while current_ holds only the one being
  // read, so that captured() knows where to put the value.
  unsigned seen_ = 0;
  unsigned current_ = 0;
  int skip_depth_ = 0;
  DomBuilder dom_;
  json payload_;
};

}  // namespace

// Failures from finish() come back through run_sax too, with the position where parsing stopped.
platform::Result<BackendMessage> BackendMessage::decode(std::string_view text) {
  MessageSax sax;
  if (auto r = run_sax(text, sax); !r) return std::unexpected(r.error());
  return std::move(sax.msg);
}

}  // namespace TarnWickV2::host
