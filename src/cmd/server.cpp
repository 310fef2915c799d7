#include "cmd/server.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "base/quote.h"
#include "cmd/root.h"
#include "pki/certificate.h"

namespace cmd {
namespace {

// Parses one address: the first of '.', ':' and '%' in the text decides
// between IPv4 dotted decimal and the IPv6 text forms; a zone suffix, a
// port, a prefix length or anything else makes it no address.
std::optional<pki::x509::IpAddress> parseIpAddress(const std::string& text) {
  pki::x509::IpAddress address{};
  const size_t first = text.find_first_of(".:%");
  if (first == std::string::npos || text[first] == '%') return std::nullopt;
  if (text[first] == '.') {
    // inet_pton takes exactly four decimal fields of 0 to 255 and refuses
    // leading zeros.
    address[10] = address[11] = 0xFF;
    if (inet_pton(AF_INET, text.c_str(), address.data() + 12) != 1) return std::nullopt;
    return address;
  }
  if (inet_pton(AF_INET6, text.c_str(), address.data()) != 1) return std::nullopt;
  return address;
}

base::Status runServer(cli::Command& command, const std::vector<std::string>&) {
  auto flags = ReadLeafFlags(command);
  if (!flags) return std::move(flags).error();
  auto dns_names = command.GetStringArray("dnsName");
  if (!dns_names) return std::move(dns_names).error();
  auto ip_texts = command.GetStringArray("ip");
  if (!ip_texts) return std::move(ip_texts).error();
  auto ips = ipAddresses(*ip_texts);
  if (!ips) return std::move(ips).error();

  pki::x509::CertificateTemplate tmpl;
  tmpl.common_name = std::move(flags->common_name);
  tmpl.not_before = ReadClock();
  tmpl.not_after = ReadClock() + kLeafLifetime;
  tmpl.ext_key_usages = {pki::x509::ExtKeyUsage::kServerAuth};
  tmpl.dns_names = std::move(*dns_names);
  tmpl.ip_addresses = std::move(*ips);
  return pki::GenerateKeyAndCertificate(flags->issuer, tmpl, flags->output_dir);
}

}  // namespace

base::Result<std::vector<pki::x509::IpAddress>> ipAddresses(const std::vector<std::string>& texts) {
  std::vector<pki::x509::IpAddress> addresses;
  addresses.reserve(texts.size());
  for (const std::string& text : texts) {
    // A text with commas holds several addresses, as the flag's usage says.
    size_t start = 0;
    while (true) {
      const size_t comma = text.find(',', start);
      const std::string piece = text.substr(start, comma - start);
      const auto address = parseIpAddress(piece);
      if (!address) return base::MakeError("invalid IP address " + base::Quote(piece));
      addresses.push_back(*address);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return addresses;
}

std::unique_ptr<cli::Command> NewServerCommand() {
  auto command = std::make_unique<cli::Command>("server");
  command->set_short("Create server certificate");
  command->Flags().StringArray("ip", "i", {"127.0.0.1"}, "IP addresses separated by commas");
  command->Flags().StringArray("dnsName", "d", {}, "DNS name for the certificate");
  command->set_handler(runServer);
  return command;
}

}  // namespace cmd
