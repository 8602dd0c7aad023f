#pragma once

// The JPEG pixel decoder of the photo files: a photo's pixels decoded by libjpeg from its open
// descriptor as libvips's own loader would, failing on any damaged data up to the end of the
// image. The image layer's (this header names libvips's types only); one decode per thread.

namespace vips {
class VImage;
}

namespace pmr_app_tintara {

class JpegPixels; // jpeg_pixels.cpp's

// The image that decodes the pixels of the JPEG file that `fd` reads (a copy of the descriptor
// is kept) at 1 / shrink of its size, its fields and metadata those of `header`, libvips's
// header of the same file at that shrink: for reading from the top, as libvips's own loader is
// read. `decoder` names its decoder while the image (or one made from it) lives. Throws
// vips::VError when the file's header cannot be read or does not match `header`.
vips::VImage jpeg_pixels_image(int fd, int shrink, const vips::VImage &header,
                               JpegPixels *&decoder);

// After the last row that a decode asked for: decodes the rest of the file up to the end of the
// image, which a reduction of the photo may not have asked for. Any thread; throws vips::VError
// when the decode fails.
void finish_jpeg_pixels(JpegPixels &decoder);

} // namespace pmr_app_tintara
