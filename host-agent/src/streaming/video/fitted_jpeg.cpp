#include "streaming/video/fitted_jpeg.h"

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <csetjmp>
#include <cstdio>

#include <algorithm>
#include <string>

namespace velarin::host {

namespace {

// Rows handed to the library per call: enough for a few MCU rows, and a fixed array.
constexpr int kRowsPerCall = 32;

}  // namespace

struct FittedJpegCompressor::State {
  struct Errors {
    jpeg_error_mgr library;  // first: the library hands back a pointer to it
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
  };
  jpeg_compress_struct cinfo{};
  Errors errors{};
  jpeg_destination_mgr destination{};
  std::span<std::uint8_t> out;
  bool overflow = false;
  bool created = false;  // created on first use, where an error has somewhere to jump to

  State() {
    cinfo.err = jpeg_std_error(&errors.library);
    // The library's own error exit ends the process; ours returns to compress() instead.
    errors.library.error_exit = [](j_common_ptr common) {
      auto* e = reinterpret_cast<Errors*>(common->err);
      (*common->err->format_message)(common, e->message);
      std::longjmp(e->jump, 1);
    };
    errors.library.output_message = [](j_common_ptr) {};
    destination.init_destination = [](j_compress_ptr c) {
      auto* self = static_cast<State*>(c->client_data);
      c->dest->next_output_byte = self->out.data();
      c->dest->free_in_buffer = self->out.size();
    };
    destination.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      auto* self = static_cast<State*>(c->client_data);
      self->overflow = true;
      std::longjmp(self->errors.jump, 1);
    };
    destination.term_destination = [](j_compress_ptr) {};
  }
  ~State() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

FittedJpegCompressor::FittedJpegCompressor() : state_(std::make_unique<State>()) {}
FittedJpegCompressor::~FittedJpegCompressor() = default;

Result<std::size_t> FittedJpegCompressor::compress(const std::uint8_t* first, int width, int height,
                                                   std::size_t pitch, int quality,
                                                   std::span<std::uint8_t> out) {
  State& s = *state_;
  jpeg_compress_struct& cinfo = s.cinfo;
  s.out = out;
  s.overflow = false;
  // Nothing with a destructor lives between here and the library's calls: a jump back skips none.
  if (setjmp(s.errors.jump) != 0) {
    if (s.created) jpeg_abort_compress(&cinfo);
    if (s.overflow) return make_error("JPEG larger than its buffer");
    return make_error(std::string(s.errors.message));
  }
  if (!s.created) {
    jpeg_create_compress(&cinfo);  // clears the struct but for its error manager
    s.created = true;
    cinfo.dest = &s.destination;
    cinfo.client_data = &s;
  }
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);  // YCbCr, luma sampled 2x2 against chroma: 4:2:0
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = JDCT_IFAST;  // as the standard encoder's: the same pixels either way
  cinfo.optimize_coding = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[kRowsPerCall];
  while (cinfo.next_scanline < cinfo.image_height) {
    const JDIMENSION start = cinfo.next_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(kRowsPerCall, cinfo.image_height - start);
    for (JDIMENSION i = 0; i < count; ++i)
      rows[i] = const_cast<JSAMPROW>(first + (std::size_t{start} + i) * pitch);  // the library only reads
    jpeg_write_scanlines(&cinfo, rows, count);
  }
  jpeg_finish_compress(&cinfo);
  return out.size() - s.destination.free_in_buffer;
}

}  // namespace velarin::host
