// The maker's identities that the program falls back to; defined here and nowhere else.
#pragma once

// The domain of the maker's web services.
inline constexpr const char* makerDomain = "veltra.example";
// The pool user that mines for the maker while no user of one's own is configured.
inline constexpr const char* donationUser = "donate@veltra.example";
