// The maker's website, linked from the main window's footer and named in the about box.
#pragma once

namespace tiltora {

inline constexpr char MAKER_SITE_URL[] = "https://brennick.example/";
// The site's domain name, shown after the credit text and in the about box.
inline constexpr char MAKER_SITE_NAME[] = "brennick.example";

}  // namespace tiltora
