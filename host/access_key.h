// Access keys: every pasted form of a key (a static ss:// key, a dynamic
// ssconf:// key, a web link with a key in its fragment, a sentence holding a
// key) is read once into a keyMeta. The fingerprint of its canonical
// transport text names the tunnel, so the canonical form is fixed to the
// character.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/deadline.h"
#include "host/error.h"
#include "host/secret_memory.h"
#include "host/transport/stream_dialer.h"

namespace embrix {

// Text that carries a key's password. It has no printing, no streaming and no
// conversion to std::string: whoever needs the characters asks for them by
// name, so no log line or error text gets them by accident. It cannot be
// copied, and its characters are overwritten when it goes or is moved from,
// so no copy outlives its use unnoticed.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipeText(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipeText(text_);
      text_ = std::move(other.text_);
      wipeText(other.text_);
    }
    return *this;
  }
  ~SecretText() { wipeText(text_); }

  std::string_view reveal() const { return text_; }
  bool operator==(const SecretText& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};

struct keyMeta {
  SecretText Transport;     // the canonical ss:// text, password included
  std::string ServerHost;   // without port or brackets; empty when unknown
  std::string Label;        // for display; "Embrix key" when nothing better is known
  std::string Fingerprint;  // 16 lowercase hex digits
  // What a tunnel is built from: server address, cipher, master key and salt
  // prefix; or why the transport text builds no tunnel (an unsupported
  // cipher, say). Read with the key, so that is known before a daemon starts.
  Result<transport::SsSettings> Tunnel;
};

// The one reader of pasted key text. Only a dynamic key touches the network
// (through its fetch, in front of the reading), bounded by `deadline` and a
// 15 s limit of its own. A text that gives no tunnel still reads: its reason
// is in `Tunnel`, whose master key is left empty when `masterKey` says so.
Result<keyMeta> resolveAccessKey(Deadline deadline, std::string_view text,
                                 transport::MasterKey masterKey = transport::MasterKey::derive);

// A key whose salt prefix leaves fewer random bytes than this is still
// served (such keys exist), with a warning that its salts may repeat.
inline constexpr std::size_t kSaltRandomBytesWanted = 8;
// The warning for `key`, or nothing.
std::optional<std::string> saltWarning(const keyMeta& key);

// A stream dialer for the key's tunnel; the error `Tunnel` holds otherwise.
Result<std::shared_ptr<const transport::StreamDialer>> buildStreamDialer(const keyMeta& key);

// The candidate ss:// text inside already-trimmed pasted text.
Result<std::string> normalizeTransport(Deadline deadline, std::string_view text);

// The canonical form of a candidate beginning "ss://" without a "#"; a
// candidate that does not read as a URL comes back unchanged.
std::string sanitizeSS(std::string_view candidate);

struct ServerDescription {
  std::string serverHost;
  std::string label;
};
ServerDescription describeSS(std::string_view transport);

// Finds "ss://" followed by one or more characters a URI may hold: the
// leftmost match, as long as it goes (it may start inside a word).
struct SSURLPattern {
  std::optional<std::string_view> find(std::string_view text) const;
};
inline constexpr SSURLPattern ssURLRe{};

inline constexpr std::string_view kStaticScheme = "ss://";

// First 8 bytes of the SHA-256 of `transport`, as 16 lowercase hex digits.
std::string fingerprintOf(std::string_view transport);

}  // namespace embrix
