// Enrolment: the crypto manager's part of the poller's protocol.
#include <string>
#include <utility>

#include "cnc/compress.h"
#include "cnc/crypto.h"
#include "cnc/identity.h"
#include "cnc/medium.h"
#include "platform/logging/log.h"

namespace cnc {

runtime::Error CryptoManager::Enroll(v1::Payload status_payload) {
  auto csr = BuildCSR(agent_certificate_name_, config_.agent_signing_key);
  if (!csr) return csr.error();
  v1::EnrollRequest request;
  request.set_csr(std::move(*csr));
  std::string inner;
  if (!request.SerializeToString(&inner)) return runtime::Error::New("failed to encode the enrollment request");
  auto compressed = CompressPayload(inner);
  if (!compressed) return compressed.error();

  status_payload.set_message_type(v1::Payload::MESSAGE_TYPE_ENROLL_REQUEST);
  status_payload.set_compressed_message(std::move(*compressed));
  std::string payload;
  if (!status_payload.SerializeToString(&payload)) return runtime::Error::New("failed to encode the payload");

  // A transaction of its own, forgotten at once: nothing is sealed on it
  // again and no reply is unsealed.
  const std::string transaction = GenerateTransactionID();
  auto sealed = Seal(payload, transaction);
  RemoveTransaction(transaction);
  if (!sealed) return sealed.error();
  std::string body;
  if (!sealed->message.SerializeToString(&body)) return runtime::Error::New("failed to encode the sealed message");

  // Any 2xx is success; the body is not read.
  auto reply = medium_->SendBytes(kEnrollPath, "POST", body);
  if (!reply) return reply.error();
  logging::Info().Msg("Successfully enrolled");
  return {};
}

}  // namespace cnc
