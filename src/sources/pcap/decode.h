// Decoders of captured packets down to their DNS messages: link layer
// (Ethernet with up to two VLAN tags, Linux cooked v1 and v2, raw IP), IPv4
// or IPv6, UDP or TCP, then DNS.
//
// Every byte comes from the network, so every read is checked against the
// bytes actually captured before it is made, no count read from a packet
// sizes an allocation, and every walk (IPv6 extension headers, compression
// pointers, records) is bounded. A packet that breaks a rule is reported
// with a short reason and never half-used.
//
// The decoded records reuse their memory: a capture task keeps one Packet
// and one DNSMessage and decodes every packet into them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pcap {

// Link types as libpcap reports them (pcap_datalink).
inline constexpr int kLinkEthernet = 1;     // DLT_EN10MB
inline constexpr int kLinkRaw = 12;         // DLT_RAW (Linux)
inline constexpr int kLinkRawFile = 101;    // LINKTYPE_RAW, as some files carry it
inline constexpr int kLinkLinuxSLL = 113;   // DLT_LINUX_SLL
inline constexpr int kLinkIPv4 = 228;       // DLT_IPV4
inline constexpr int kLinkIPv6 = 229;       // DLT_IPV6
inline constexpr int kLinkLinuxSLL2 = 276;  // DLT_LINUX_SLL2

// Bounds of the walks.
inline constexpr int kMaxVLANTags = 2;
inline constexpr int kMaxIPv6ExtensionHeaders = 8;
inline constexpr size_t kMaxLabelLength = 63;
inline constexpr size_t kMaxNameWireLength = 255;  // length bytes and the root byte included
inline constexpr int kMaxPointerHops = 64;
inline constexpr uint16_t kDNSPort = 53;

enum class DecodeStatus : uint8_t {
  kOk,
  // The packet carries no DNS message for us (another protocol or port, a
  // later IP fragment, a TCP segment without payload): skipped, not an
  // error.
  kNotDNS,
  // The packet breaks a rule: skipped and counted.
  kMalformed,
  // DNS messages only: the message was cut short (by the capture's snapshot
  // length, or counts larger than its bytes) or holds answer records whose
  // data breaks their type's rules. What is complete before the cut, minus
  // the bad records, is there (at least one question or answer).
  kPartial,
};

// The network and transport layers of one packet, and where its DNS
// messages are. The views point into the captured bytes.
struct Packet {
  std::chrono::system_clock::time_point Time;
  bool HasIPv4 = false;
  bool HasIPv6 = false;
  bool HasUDP = false;
  bool HasTCP = false;
  // 4 bytes for IPv4, 16 for IPv6.
  std::array<uint8_t, 16> Src{};
  std::array<uint8_t, 16> Dst{};
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  // One message for UDP; every complete message of the segment for TCP.
  std::vector<std::string_view> Messages;
  // TCP only: bytes at the end of the segment that do not hold a complete
  // message (DNS over TCP is not reassembled across segments).
  bool Incomplete = false;

  void Clear();
  // The address texts (RFC 5952 for IPv6); empty without an IP layer.
  std::string SrcIP() const;
  std::string DstIP() const;
};

// Decodes the link, network and transport layers of a captured packet of
// link type `link` and finds its DNS messages (port 53 on either side). On
// kMalformed, `reason` says which rule was broken.
DecodeStatus DecodePacket(int link, std::string_view data, Packet& out, const char** reason = nullptr);
// The packet keeps views into the bytes: never a temporary.
DecodeStatus DecodePacket(int link, std::string&& data, Packet& out, const char** reason = nullptr) = delete;

struct DNSQuestion {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
};

struct DNSOption {
  uint16_t Code = 0;
  std::string Data;
};

// One answer record with its type-specific data decoded; only the fields
// of its type are set.
struct DNSRecord {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
  uint32_t TTL = 0;
  // A, AAAA: the address text.
  std::string Address;
  // NS, CNAME, PTR: the name; MX: the exchange; SRV, URI: the target; SOA:
  // the primary name server.
  std::string Target;
  // SOA: the responsible mailbox.
  std::string Mailbox;
  // TXT: the raw data, each character-string with its length byte.
  std::string Text;
  // MX preference; SRV and URI priority and weight; SRV port.
  uint16_t Preference = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
  uint16_t Port = 0;
  // SOA serial, refresh, retry, expire, minimum.
  uint32_t Serial = 0, Refresh = 0, Retry = 0, Expire = 0, Minimum = 0;
  // OPT: the options in order.
  std::vector<DNSOption> Options;
  size_t OptionCount = 0;
};

// A decoded DNS message: header, questions and answers. The authority and
// additional sections are not used and not read.
class DNSMessage {
 public:
  uint16_t ID = 0;
  bool QR = false;
  uint8_t OpCode = 0;
  bool AA = false, TC = false, RD = false, RA = false;
  uint8_t ResponseCode = 0;

  size_t QuestionCount() const { return nQuestions_; }
  size_t AnswerCount() const { return nAnswers_; }
  const DNSQuestion& Question(size_t i) const { return questions_[i]; }
  const DNSRecord& Answer(size_t i) const { return answers_[i]; }
  // After kPartial: whether the sections end before their counts (the
  // rest was cut off or cannot be read), and how many answer records were
  // left out for their data.
  bool Cut() const { return cut_; }
  size_t SkippedAnswers() const { return skipped_; }

  // Decodes one message. Counts in the header are only walked, never used
  // to size anything: a record that is not there ends the walk. Questions
  // and answers are kept up to the first one that cannot be read whole; an
  // answer whose own data is bad (but whose length frames it) is left out
  // and the walk goes on. kMalformed when nothing is kept of a message that
  // had something to keep, or its header is short.
  DecodeStatus Decode(std::string_view msg, const char** reason = nullptr);

 private:
  DecodeStatus DecodeSections(std::string_view msg, const char** reason);
  DNSQuestion& NextQuestion();
  DNSRecord& NextAnswer();

  // Elements beyond the counts keep their memory for the next message.
  std::vector<DNSQuestion> questions_;
  std::vector<DNSRecord> answers_;
  size_t nQuestions_ = 0;
  size_t nAnswers_ = 0;
  bool cut_ = false;
  size_t skipped_ = 0;
};

// Reads the domain name at `*pos` of `msg` as dotted text without the
// trailing dot ("" for the root) and moves `*pos` past its bytes in place.
// Labels of at most 63 bytes, names of at most 255 bytes on the wire,
// compression pointers only to earlier bytes and at most 64 of them.
bool ReadName(std::string_view msg, size_t* pos, std::string& out, const char** reason = nullptr);

}  // namespace pcap
