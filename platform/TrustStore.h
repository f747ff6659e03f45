// Where the system keeps the certificate authorities it trusts: on Linux in files that
// OpenSSL reads by itself (/etc/ssl/certs), on Windows in the system's own certificate
// store, which a TLS library built on OpenSSL reads only when told to.
#pragma once

namespace platform {

#ifdef _WIN32
inline constexpr bool kAuthoritiesInSystemStore = true;
#else
inline constexpr bool kAuthoritiesInSystemStore = false;
#endif

}  // namespace platform
