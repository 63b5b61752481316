// Picture receivers against SNR: SSTV header detection rate and mean pixel error, weather-
// fax correlation with the source chart, and the time a picture takes to finish
// (straightening and PNG writing). --smoke runs one short case of each.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "engine/imaging/imaging_test_util.hpp"
#include "engine/imaging/png.hpp"
#include "engine/imaging/sstv.hpp"
#include "engine/imaging/wefax.hpp"
#include "engine/imaging/wefax_straighten.hpp"

namespace {

// A fixed start time handed to every feed() call, so a run does not depend on the hour it is made.
constexpr double t0 = 1700000000.0;

// Compares the whole name, case included. An unknown name aborts the program, so callers use the
// result without a check.
const sig::SstvModem::Format& format_named(const char* name) {
    for (const auto& f : sig::SstvModem::formats())
        if (std::strcmp(f.name, name) == 0) return f;
    std::abort();
}

// Steady clock, so a change of the system time during a run cannot bend a figure. The result is in
// seconds; the callers multiply by 1e3 to print ms.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // Seen only as the first argument. It shortens the runs and also turns on the pass limits
    // below; a full run prints its figures without judging them.
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    // The process id keeps two runs at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("imaging-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    sig::ModemContext context;
    context.dial_hz = 14230000;
    context.picture_folder = folder.string();

    // SSTV header detection: a VIS (M2) in noise, many seeds per SNR.
    const std::vector<double> vis_snrs = smoke ? std::vector<double>{10} : std::vector<double>{10, 5, 0, -3, -6, -9};
    const int trials = smoke ? 2 : 40;
    std::printf("SSTV VIS detection (M2 header, %d trials)\n  SNR dB  detected\n", trials);
    for (double snr : vis_snrs) {
        int found = 0;
        for (int t = 0; t < trials; ++t) {
            dsp_kit::Samples audio(6000, 0.0f);
            const auto vis = dsp_kit::sstv_vis(format_named("M2").vis);
            audio.insert(audio.end(), vis.begin(), vis.end());
            // Padding goes on both ends before the noise is added, so the header sits inside a
            // longer stretch of noise and not at the edge of the audio.
            audio.resize(audio.size() + 2400, 0.0f);
            // The seed depends on the trial alone: a full run uses 1000 to 1039 again at every
            // SNR, so the rows differ by level and not by the draw of seeds.
            audio = dsp_kit::add_noise(audio, snr, 1000 + t, 0.5);
            sig::SstvModem modem({}, {});
            Fed fed;
            feed(modem, audio, t0, fed);
            found += !fed.of(sig::EventKind::wefax_start).empty();
        }
        // 100.0 comes first to keep the division out of integers: 37 found of 40 gives 92.5.
        std::printf("  %6.1f  %5.1f %%\n", snr, 100.0 * found / trials);
    }

    // SSTV pixel error: the test card in M2 (and PD50) per SNR.
    const std::vector<double> pic_snrs = smoke ? std::vector<double>{20} : std::vector<double>{30, 20, 15, 10, 5};
    std::printf("SSTV mean pixel error (0..255 per colour byte)\n  SNR dB      M2    PD50\n");
    for (double snr : pic_snrs) {
        std::printf("  %6.1f", snr);
        for (const char* name : {"M2", "PD50"}) {
            const auto& f = format_named(name);
            const auto card = dsp_kit::sstv_test_card(f.width, f.lines);
            dsp_kit::Samples audio(6000, 0.0f);
            const auto vis = dsp_kit::sstv_vis(f.vis);
            audio.insert(audio.end(), vis.begin(), vis.end());
            const auto pic = dsp_kit::sstv_picture(f.family, f.width, f.lines, f.scan_ms, card);
            audio.insert(audio.end(), pic.begin(), pic.end());
            audio.resize(audio.size() + 12000, 0.0f);
            audio = dsp_kit::add_noise(audio, snr, 7, 0.5);
            sig::SstvModem modem({}, context);
            Fed fed;
            feed(modem, audio, t0, fed);
            const auto& got = modem.last().rgb;
            // Stays at -1 when the received picture is not the size of the card, which prints as
            // -1.00 and cannot be mistaken for a perfect 0.
            double error = -1;
            if (got.size() == card.size()) {
                double sum = 0;
                // Summed over colour bytes, not pixels: bytes off by 10, 0 and 20 average to 10.
                for (std::size_t i = 0; i < got.size(); ++i) sum += std::abs(int(got[i]) - int(card[i]));
                error = sum / double(got.size());
            }
            std::printf("  %6.2f", error);
            // Written as a negated range so that -1 and NaN fail along with a large error.
            if (smoke && !(error >= 0 && error < 20)) return 1;
            // The short run stops after M2 and leaves the PD50 column blank.
            if (smoke) break;
        }
        std::printf("\n");
    }

    // Weather fax: correlation of a received 120/576 chart with its source per SNR.
    const int fax_lines = smoke ? 60 : 200;
    const std::vector<double> fax_snrs = smoke ? std::vector<double>{20} : std::vector<double>{30, 20, 10, 5, 0, -5};
    std::printf("Weather fax correlation with the source (%d lines, 120/576)\n  SNR dB  correlation\n", fax_lines);
    for (double snr : fax_snrs) {
        dsp_kit::FaxChart chart;
        // 1810 is the line width for index 576: 576 × pi = 1809.6, rounded up. The same width
        // divides byte counts into lines below.
        chart.picture = dsp_kit::fax_test_picture(fax_lines, 1810, 3);
        dsp_kit::Samples audio(11520, 0.0f);
        const auto tx = dsp_kit::fax_chart(chart);
        audio.insert(audio.end(), tx.begin(), tx.end());
        audio = dsp_kit::add_noise(audio, snr, 9, 0.5);
        sig::SignalTrack track;
        track.audio_hz = 1900;
        sig::WefaxModem modem(track, context, "auto");
        Fed fed;
        feed(modem, audio, t0, fed);
        // Must come before image_rows(), so that the rows are read after the wait for pictures.
        modem.wait_for_pictures(60);
        std::vector<unsigned char> rows;
        modem.image_rows(0, &rows);
        const auto source = to_bytes(chart.picture);
        // With no rows the score is 0, which also fails the smoke limit of 0.8.
        const double c = rows.empty() ? 0 : correlation(rows, source);   // over the lines received
        // One byte per pixel, so 108600 bytes are 60 lines; a part line would be dropped.
        std::printf("  %6.1f  %.3f (%zu lines)\n", snr, c, rows.size() / 1810);
        if (smoke && !(c > 0.8)) return 1;
    }

    // Finishing: the largest fax picture (1800 × 1810) straightened and written, and the
    // largest SSTV picture (PD290, 800 × 616 RGB) written.
    {
        auto image = to_bytes(dsp_kit::fax_test_picture(smoke ? 200 : 1800, 1810, 5));
        const int lines = int(image.size() / 1810);
        auto start = std::chrono::steady_clock::now();
        const auto steps = sig::wefax_straighten(image, 1810, lines);
        const double straighten = seconds_since(start);
        // The clock is restarted so that the PNG time leaves out the straightening.
        start = std::chrono::steady_clock::now();
        sig::write_png_gray8((folder / "fax.png").string(), 1810, lines, image.data());
        const double png = seconds_since(start);
        std::printf("Finishing a %d-line fax: straighten %.1f ms (%zu steps), PNG %.1f ms\n", lines, straighten * 1e3,
                    steps.size(), png * 1e3);
        // Built before the clock restarts, so that drawing the card is not counted as writing.
        const auto card = dsp_kit::sstv_test_card(800, 616);
        start = std::chrono::steady_clock::now();
        sig::write_png_rgb8((folder / "sstv.png").string(), 800, 616, card.data());
        std::printf("Writing a PD290 picture: PNG %.1f ms\n", seconds_since(start) * 1e3);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
