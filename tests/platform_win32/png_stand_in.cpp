// The PNG encoding the Windows build of the captures leaves out (libpng has no mingw-w64 build
// here): the tests compare the captured pixels themselves and never encode, so an encoding
// asked for fails with a message that says why.
#include "capture/screenshot.hpp"

namespace kelo::capture::screenshot {

support::Result<std::string, error::ImageError> encode_png_base64(const RgbaImage&, PngBuffer&) {
    return support::err(error::ImageError{"PNG encoding is not part of this test build"});
}

}  // namespace kelo::capture::screenshot
