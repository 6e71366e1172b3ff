// The libraries alone, as any client would call them, over the same inputs the end-to-end
// benchmark sends: the rate that the client's picture path is measured against.
//
//   bare_decode [--fps=N] [--buffers=N] jpeg SECONDS FILE...
//                                      one TurboJPEG handle, each file decoded to B, G, R, A into
//                                      one reused buffer, the files in turn
//   bare_decode [--fps=N] [--buffers=N] h264 SECONDS FILE
//                                      an Annex-B stream decoded on one thread (low delay), each
//                                      frame converted to B, G, R, X at its own size into one
//                                      reused buffer; the stream starts again at its end
//
// With --fps, each frame starts on a clock of N frames a second, as a paced stream reaches a
// client: between frames the caches go to other work, so a frame costs more than in a loop.
// With --buffers, the frames go into N buffers in turn instead of one: a client that shows one
// picture while it decodes the next writes at least two, and more memory passes through the
// caches. Prints "fps N frames N seconds N".
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "client/pictures/h264_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bare_decode: cannot read %s\n", path);
    std::exit(2);
  }
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Holds each frame back to its time on the clock; with no rate, frames follow at once.
class Pace {
 public:
  explicit Pace(double fps) : fps_(fps), start_(Clock::now()) {}
  void wait() {
    if (fps_ > 0)
      std::this_thread::sleep_until(start_ + std::chrono::duration<double>(n_++ / fps_));
  }

 private:
  double fps_;
  Clock::time_point start_;
  long n_ = 0;
};

void report(long frames, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("fps %.2f frames %ld seconds %.3f\n", frames / seconds, frames, seconds);
}

// The output buffers, taken in turn.
class Outputs {
 public:
  explicit Outputs(int count) : buffers_(static_cast<std::size_t>(std::max(count, 1))) {}
  Bytes& next(std::size_t size) {
    Bytes& out = buffers_[next_++ % buffers_.size()];
    out.resize(size);
    return out;
  }

 private:
  std::vector<Bytes> buffers_;
  std::size_t next_ = 0;
};

int jpeg(double seconds, double fps, int buffers, const std::vector<Bytes>& files) {
  tjhandle tj = tjInitDecompress();
  Outputs outputs(buffers);
  long frames = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  Pace pace(fps);
  while (Clock::now() < end) {
    for (const Bytes& f : files) {
      pace.wait();
      int w = 0, h = 0, sub = 0, cs = 0;
      if (tjDecompressHeader3(tj, f.data(), f.size(), &w, &h, &sub, &cs) != 0) return 1;
      Bytes& out = outputs.next(std::size_t(w) * h * 4);
      if (tjDecompress2(tj, f.data(), f.size(), out.data(), w, w * 4, h, TJPF_BGRA, 0) != 0)
        return 1;
      ++frames;
    }
  }
  report(frames, Clock::now() - start);
  tjDestroy(tj);
  return 0;
}

int h264(double seconds, double fps, int buffers, const Bytes& stream) {
  std::vector<Bytes> units;
  for (auto unit : nolv::split_access_units(stream)) {
    Bytes padded(unit.begin(), unit.end());
    padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    units.push_back(std::move(padded));
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return 1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  Outputs outputs(buffers);
  long frames = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  Pace pace(fps);
  while (Clock::now() < end) {
    for (const Bytes& unit : units) {
      pace.wait();
      pkt->data = const_cast<std::uint8_t*>(unit.data());
      pkt->size = static_cast<int>(unit.size() - AV_INPUT_BUFFER_PADDING_SIZE);
      if (avcodec_send_packet(ctx, pkt) < 0) continue;  // headers alone
      while (avcodec_receive_frame(ctx, frame) == 0) {
        if (sws == nullptr) {
          // The client's conversion: limited-range BT.601 in, full-range B, G, R, X out.
          sws = sws_getContext(
              frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
              frame->height, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr);
          if (sws == nullptr) return 1;
          const int* matrix = sws_getCoefficients(SWS_CS_DEFAULT);
          sws_setColorspaceDetails(sws, matrix, 0, matrix, 1, 0, 1 << 16, 1 << 16);
        }
        Bytes& out = outputs.next(std::size_t(frame->width) * frame->height * 4);
        std::uint8_t* planes[4] = {out.data(), nullptr, nullptr, nullptr};
        const int strides[4] = {frame->width * 4, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
        av_frame_unref(frame);
        ++frames;
      }
    }
  }
  report(frames, Clock::now() - start);
  pkt->data = nullptr;
  av_packet_free(&pkt);
  av_frame_free(&frame);
  sws_freeContext(sws);
  avcodec_free_context(&ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double fps = 0;
  int buffers = 1;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string option = argv[first];
    if (option.rfind("--fps=", 0) == 0) {
      fps = std::atof(option.c_str() + 6);
    } else if (option.rfind("--buffers=", 0) == 0) {
      buffers = std::atoi(option.c_str() + 10);
    } else {
      break;
    }
  }
  if (argc < first + 3 || buffers < 1 || buffers > 8) {
    std::fprintf(stderr,
                 "usage: bare_decode [--fps=N] [--buffers=1..8] jpeg SECONDS FILE... | "
                 "bare_decode [--fps=N] [--buffers=1..8] h264 SECONDS FILE\n");
    return 2;
  }
  const std::string kind = argv[first];
  const double seconds = std::atof(argv[first + 1]);
  if (kind == "jpeg") {
    std::vector<Bytes> files;
    for (int i = first + 2; i < argc; ++i) files.push_back(read_file(argv[i]));
    return jpeg(seconds, fps, buffers, files);
  }
  if (kind == "h264") return h264(seconds, fps, buffers, read_file(argv[first + 2]));
  std::fprintf(stderr, "bare_decode: unknown kind %s\n", kind.c_str());
  return 2;
}
