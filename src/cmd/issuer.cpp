#include "cmd/issuer.h"

#include <ctime>

#include "base/platform.h"
#include "cmd/root.h"
#include "pki/certificate.h"

namespace cmd {
namespace {

// The UTC offset, in seconds, that the local zone has at `when`.
long OffsetAt(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return base::UtcOffsetOf(local, when);
}

base::Status runIssuer(cli::Command& command, const std::vector<std::string>&) {
  auto common_name = command.GetString("commonName");
  if (!common_name) return std::move(common_name).error();
  auto output_dir = command.GetString("outputDir");
  if (!output_dir) return std::move(output_dir).error();

  pki::x509::CertificateTemplate tmpl;
  tmpl.not_before = ReadClock();
  tmpl.not_after = AddTenYearsLocal(ReadClock());
  tmpl.common_name = std::move(*common_name);
  tmpl.is_ca = true;
  tmpl.basic_constraints_valid = true;
  return pki::GenerateKeyAndCertificate(pki::Issuer{}, tmpl, *output_dir);
}

}  // namespace

std::chrono::sys_seconds AddTenYearsLocal(std::chrono::sys_seconds when) {
  const std::time_t instant = static_cast<std::time_t>(when.time_since_epoch().count());

  std::tm local{};
  localtime_r(&instant, &local);
  local.tm_year += 10;
  // timegm normalises 29 February of a common year to 1 March and reads the
  // local fields as if they were UTC.
  const std::time_t as_utc = base::TimeGm(&local);

  // Take the offset in force at that UTC reading; if the instant it gives
  // has another offset, the local time lies across a change: use that one.
  long offset = OffsetAt(as_utc);
  const long adjusted_offset = OffsetAt(as_utc - offset);
  if (adjusted_offset != offset) offset = adjusted_offset;
  return std::chrono::sys_seconds(std::chrono::seconds(as_utc - offset));
}

std::unique_ptr<cli::Command> NewIssuerCommand() {
  auto command = std::make_unique<cli::Command>("issuer");
  command->set_short("Issuer commands");
  command->set_handler(runIssuer);
  return command;
}

}  // namespace cmd
