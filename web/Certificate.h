// The box's own certificate, made once when the package is installed:
// self-signed, for the box's host name, so that the owner checks its
// fingerprint against the browser's warning once.
#pragma once

#include <string>

// A P-256 key and a certificate for hostName (and hostName.local) valid
// for 20 years, written to keyPath (root and the service's group) and
// certPath: "" or why not.
std::string makeCertificate(const std::string& certPath, const std::string& keyPath, const std::string& hostName);

// The SHA-256 fingerprint of the first certificate in the PEM file at
// path, as "AB:CD:...": true with fingerprint set, or false with reason
// naming the file.
bool certificateFingerprint(const std::string& path, std::string& fingerprint, std::string& reason);
