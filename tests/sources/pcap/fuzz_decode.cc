// libFuzzer target: a captured packet through every decoder, from the link
// layer to the DNS message. The first byte picks the link type; the rest is
// the packet. Besides memory errors, it checks the decoders' promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sources/pcap/decode.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kLinks[] = {pcap::kLinkEthernet, pcap::kLinkLinuxSLL, pcap::kLinkLinuxSLL2,
                               pcap::kLinkRaw,      pcap::kLinkIPv4,     pcap::kLinkIPv6};
  if (size == 0) return 0;
  int link = kLinks[data[0] % (sizeof kLinks / sizeof kLinks[0])];
  std::string_view frame(reinterpret_cast<const char*>(data + 1), size - 1);
  static pcap::Packet packet;
  static pcap::DNSMessage msg;
  // The packet itself, and its bytes taken as one DNS message, so that the
  // DNS decoder sees every input whatever the layers around it.
  pcap::DecodeStatus st = pcap::DecodePacket(link, frame, packet);
  if (st != pcap::DecodeStatus::kOk) Check(packet.Messages.empty());
  packet.Messages.push_back(frame);
  for (std::string_view m : packet.Messages) {
    Check(m.data() >= frame.data() && m.data() + m.size() <= frame.data() + frame.size());
    pcap::DecodeStatus ms = msg.Decode(m);
    if (ms == pcap::DecodeStatus::kMalformed) {
      Check(msg.QuestionCount() == 0 && msg.AnswerCount() == 0);
      continue;
    }
    // Only a message used in part says it was cut or lost records.
    Check((ms == pcap::DecodeStatus::kPartial) == (msg.Cut() || msg.SkippedAnswers() > 0));
    if (ms == pcap::DecodeStatus::kPartial) Check(msg.QuestionCount() + msg.AnswerCount() > 0);
    // Every record came from bytes of the message: no count was trusted.
    Check(msg.QuestionCount() * 5 + msg.AnswerCount() * 11 <= m.size());
    for (size_t i = 0; i < msg.QuestionCount(); ++i) Check(msg.Question(i).Name.size() <= 253);
    for (size_t i = 0; i < msg.AnswerCount(); ++i) {
      const auto& r = msg.Answer(i);
      Check(r.Name.size() <= 253 && r.Target.size() <= m.size() && r.Text.size() <= m.size());
      if (r.Type == 1 || r.Type == 28) Check(!r.Address.empty());
    }
  }
  return 0;
}
