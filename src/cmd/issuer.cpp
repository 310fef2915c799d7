#include "cmd/issuer.h"

#include <ctime>

#include "pki/certificate.h"

namespace cmd {
namespace {

using Clock = std::chrono::system_clock;

// The UTC offset, in seconds, that the local zone has at `when`.
long OffsetAt(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local.tm_gmtoff;
}

base::Status runIssuer(cli::Command& command, const std::vector<std::string>&) {
  auto common_name = command.GetString("commonName");
  if (!common_name) return std::move(common_name).error();
  auto output_dir = command.GetString("outputDir");
  if (!output_dir) return std::move(output_dir).error();

  pki::CertificateTemplate tmpl;
  tmpl.not_before = Clock::now();
  tmpl.not_after = AddTenYearsLocal(Clock::now());
  tmpl.common_name = std::move(*common_name);
  tmpl.is_ca = true;
  tmpl.basic_constraints_valid = true;
  return pki::GenerateKeyAndCertificate(pki::Issuer{}, tmpl, *output_dir);
}

}  // namespace

Clock::time_point AddTenYearsLocal(Clock::time_point when) {
  // Split into whole seconds (rounded down) and the fraction, which is kept.
  const auto since_epoch = when.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto fraction = since_epoch - seconds;
  const std::time_t instant = static_cast<std::time_t>(seconds.count());

  std::tm local{};
  localtime_r(&instant, &local);
  local.tm_year += 10;
  // timegm normalises 29 February of a common year to 1 March and reads the
  // local fields as if they were UTC.
  const std::time_t as_utc = timegm(&local);

  // Take the offset in force at that UTC reading; if the instant it gives
  // has another offset, the local time lies across a change: use that one.
  long offset = OffsetAt(as_utc);
  const long adjusted_offset = OffsetAt(as_utc - offset);
  if (adjusted_offset != offset) offset = adjusted_offset;
  return Clock::time_point(std::chrono::seconds(as_utc - offset)) + fraction;
}

std::unique_ptr<cli::Command> NewIssuerCommand() {
  auto command = std::make_unique<cli::Command>("issuer");
  command->set_short("Issuer commands");
  command->set_handler(runIssuer);
  return command;
}

}  // namespace cmd
