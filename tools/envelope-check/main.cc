// envelope-check KIND FILE: exit 0 when FILE holds an envelope of KIND that verifies now against
// the key table this build trusts (not the ZIVO_ENVELOPE_KEYS setting: the question is what the
// built program reads); otherwise the refusal on standard error and exit 1.
#include <fmt/format.h>

#include <ctime>
#include <string>

#include "app/core/envelope/envelope.h"
#include "base/fileio/fileio.h"
#include "tools/help/help.h"

constexpr std::string_view kUsage = "usage: envelope-check KIND FILE\n";

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  if (argc != 3) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  auto bytes = zivo::base::ReadFile(argv[2]);
  if (!bytes) {
    fmt::print(stderr, "{}: {}\n", argv[2], bytes.error().Text());
    return 1;
  }
  const std::string text(bytes->begin(), bytes->end());
  const zivo::app::EnvelopeKeys keys = zivo::app::BuiltInEnvelopeKeys();
  auto envelope = zivo::app::verifySignedEnvelope(text, argv[1], keys, std::time(nullptr));
  if (!envelope) {
    fmt::print(stderr, "{}: not a \"{}\" envelope this build can read: {}\n", argv[2], argv[1],
               envelope.error().Text());
    return 1;
  }
  return 0;
}
