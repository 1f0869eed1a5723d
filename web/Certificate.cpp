/*
 * Makes the self-signed certificate of the box with GnuTLS and reads a certificate's fingerprint
 * back from a file. makeCertificate generates the key, fills in the certificate, signs it with
 * that same key and writes both out as PEM; nothing is written until both exist in memory. Its
 * steps share one result: each runs only while it is 0, so the first error skips the rest and is
 * the one reported. The small structs own the GnuTLS objects, which lets every early return free
 * them.
 */
#include "Certificate.h"

#include "ServiceFile.h"
#include "WebConfig.h"
#include "common/KeyValueFile.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/random.h>

#include <array>
#include <cstdio>
#include <ctime>

namespace {

// Years of 365 days: 630,720,000 seconds, which ends about five days before the calendar date 20
// years on, for want of the leap days.
constexpr time_t VALID_SECONDS = static_cast<time_t>(20) * 365 * 86400;
// Within the 20 bytes that X.509 allows a serial number.
constexpr size_t SERIAL_BYTES = 16;
constexpr size_t CERTIFICATE_MAX_BYTES = 64 * 1024;
constexpr size_t SHA256_BYTES = 32;

// GnuTLS's objects, freed on every path.
struct Key {
    gnutls_x509_privkey_t key = nullptr;
    ~Key() {
        if (key != nullptr) gnutls_x509_privkey_deinit(key);
    }
};
struct Certificate {
    gnutls_x509_crt_t crt = nullptr;
    ~Certificate() {
        if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    }
};
struct Datum {
    gnutls_datum_t datum{nullptr, 0};
    // The export calls allocate the data with GnuTLS's allocator, so it goes back through
    // gnutls_free, which takes the null of an unused Datum.
    ~Datum() { gnutls_free(datum.data); }
    std::string text() const { return std::string(reinterpret_cast<const char*>(datum.data), datum.size); }
};

std::string failed(const char* what, int result) { return std::string(what) + ": " + gnutls_strerror(result); }

}  // namespace

std::string makeCertificate(const std::string& certPath, const std::string& keyPath, const std::string& hostName) {
    Key key;
    Certificate certificate;
    int result = gnutls_x509_privkey_init(&key.key);
    // The bits argument carries the curve itself, packed by GNUTLS_CURVE_TO_BITS, not a key size.
    if (result == 0)
        result = gnutls_x509_privkey_generate(key.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (result != 0) return failed("cannot make a key", result);

    std::array<unsigned char, SERIAL_BYTES> serial{};
    if (getrandom(serial.data(), serial.size(), 0) != static_cast<ssize_t>(serial.size()))
        return "cannot make a serial number: no random bytes";
    serial[0] &= 0x7f;  // a positive number
    const std::string local = hostName + ".local";
    const time_t now = time(nullptr);
    result = gnutls_x509_crt_init(&certificate.crt);
    // Copied after the init, which sets the handle; a copy taken earlier would stay null.
    gnutls_x509_crt_t crt = certificate.crt;
    // Version 3 is what allows extensions: the alternative names, constraints and key usages set
    // below.
    if (result == 0) result = gnutls_x509_crt_set_version(crt, 3);
    if (result == 0) result = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
    if (result == 0) result = gnutls_x509_crt_set_activation_time(crt, now);
    if (result == 0) result = gnutls_x509_crt_set_expiration_time(crt, now + VALID_SECONDS);
    if (result == 0)
        result = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, hostName.data(),
                                               static_cast<unsigned>(hostName.size()));
    // Browsers match the host against these names, not the common name. A hostName of "box" gives
    // "box" and "box.local"; GNUTLS_FSAN_APPEND keeps the first when the second is added.
    for (const std::string* name : {&hostName, &local})
        if (result == 0)
            result = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name->data(),
                                                          static_cast<unsigned>(name->size()), GNUTLS_FSAN_APPEND);
    if (result == 0) result = gnutls_x509_crt_set_key(crt, key.key);
    // 0 says that this is no certificate authority, -1 that no path length is given.
    if (result == 0) result = gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
    if (result == 0) result = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
    if (result == 0) result = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
    // The certificate is its own issuer. Signing comes last, as the signature covers every field
    // set above.
    if (result == 0) result = gnutls_x509_crt_sign2(crt, crt, key.key, GNUTLS_DIG_SHA256, 0);
    if (result != 0) return failed("cannot make the certificate", result);

    Datum keyPem;
    Datum certPem;
    result = gnutls_x509_privkey_export2_pkcs8(key.key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &keyPem.datum);
    if (result == 0) result = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &certPem.datum);
    if (result != 0) return failed("cannot write the certificate out", result);
    // The key goes first: when it cannot be written, certPath is not touched.
    std::string failure = writeServiceFile(keyPath, keyPem.text(), SERVICE_SECRET_MODE, WEB_GROUP);
    if (failure.empty()) failure = writeServiceFile(certPath, certPem.text(), SERVICE_PUBLIC_MODE, WEB_GROUP);
    return failure;
}

bool certificateFingerprint(const std::string& path, std::string& fingerprint, std::string& reason) {
    const auto refuse = [&](const std::string& what) {
        reason = path + ": " + what;
        return false;
    };
    std::string pem;
    std::string what;
    if (!readRegularFile(path, CERTIFICATE_MAX_BYTES, pem, what)) return refuse(what);
    Certificate certificate;
    // Points into pem without copying, so pem has to stay unchanged until the import is done.
    const gnutls_datum_t datum{reinterpret_cast<unsigned char*>(pem.data()), static_cast<unsigned>(pem.size())};
    int result = gnutls_x509_crt_init(&certificate.crt);
    if (result == 0) result = gnutls_x509_crt_import(certificate.crt, &datum, GNUTLS_X509_FMT_PEM);
    if (result != 0) return refuse(failed("holds no certificate", result));
    std::array<unsigned char, SHA256_BYTES> digest{};
    // Goes in as the room in digest and comes back as the bytes written, which bound the loop
    // below.
    size_t size = digest.size();
    result = gnutls_x509_crt_get_fingerprint(certificate.crt, GNUTLS_DIG_SHA256, digest.data(), &size);
    if (result != 0) return refuse(failed("cannot take its fingerprint", result));
    fingerprint.clear();
    for (size_t i = 0; i < size; ++i) {
        // Room for a colon, two digits and the closing null. The bytes 0x0A and 0xFF give "0A:FF";
        // all 32 give 95 characters.
        char pair[4];
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
        fingerprint += pair;
    }
    return true;
}
