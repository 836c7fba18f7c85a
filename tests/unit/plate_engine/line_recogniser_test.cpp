// The recogniser of plate lines, trained by the project on generated lines: the model kept in the
// repository reads small generated plates through the reader's class list. (The reader with and
// without it: upscaler_test.cpp, PlateReaderOptionalModels.)
#if ZELMOR_HAVE_PLATE_READER
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "PlateReader.h"
#include "PlateSynth.h"

namespace {

const std::string kModels = std::string(ZELMOR_TEST_BIN_DIR) + "/models";

std::string Plain(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '-' && c != '.' && c != ' ') out += c;
    return out;
}

std::string Text(const std::vector<plate_engine::CharHyp>& h) {
    std::string s;
    for (auto& c : h) s += c.best;
    return s;
}

const plate_engine::PlateReader& Reader() {
    static plate_engine::PlateReader* r = [] {
        auto* reader = new plate_engine::PlateReader;
        std::string err;
        if (!reader->load(kModels, 1, err)) ADD_FAILURE() << err;
        return reader;
    }();
    return *r;
}

}  // namespace

// One-line Vietnamese plates drawn at 300 px and shrunk to 56 to 110 px wide (characters about 8 to
// 17 px high), read whole: their characters fill the crop's height as in the lines the text finder
// marks. Most are read exactly, in the right characters (a class list out of step with the net
// would read others).
TEST(LineRecogniser, ReadsSmallGeneratedLines) {
    ASSERT_TRUE(Reader().readsPlateLines()) << "the recogniser of plate lines did not load";
    struct Case {
        int width;
        double blur;
    };
    const Case cases[] = {{110, 0.5}, {80, 0.6}, {64, 0.6}, {56, 0.7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " px");
        plate_synth::Generator gen(static_cast<uint32_t>(c.width) * 7);
        int exact = 0, exactGeneral = 0;
        const int n = 20;
        for (int i = 0; i < n; ++i) {
            const plate_synth::PlateSpec spec = gen.randomPlate("VN", plate_synth::Layout::OneLine);
            cv::Mat bgr = gen.drawPlate(spec, 300), grey, small;
            cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
            const double k = static_cast<double>(c.width) / grey.cols;
            cv::GaussianBlur(grey, grey, cv::Size(), c.blur / k);
            cv::resize(grey, small, cv::Size(), k, k, cv::INTER_AREA);
            const std::string truth = Plain(spec.top);
            exact += Text(Reader().readCrop(small, true)) == truth;
            exactGeneral += Text(Reader().readCrop(small)) == truth;
        }
        EXPECT_GE(exact, n * 8 / 10) << "general recogniser: " << exactGeneral << " of " << n;
    }
}

#endif
