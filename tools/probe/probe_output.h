// How the probe reports a mapping or a failure.
#pragma once

#include <cstdint>
#include <string>

namespace Probe {

// The symbolic name of a last-error value the library may leave.
std::string ErrorName(std::uint32_t code);
// A sentence for the user.
std::string ErrorMeaning(std::uint32_t code);

void PrintMapping(bool json, const std::string& server, std::uint16_t serverPort, const std::string& local,
                  std::uint32_t address, std::uint16_t port);
void PrintFailure(bool json, const std::string& server, std::uint16_t serverPort, std::uint32_t code,
                  bool hasPhrase, const std::string& phrase);

std::string AddressText(std::uint32_t address);

}  // namespace Probe
