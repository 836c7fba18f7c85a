// The plate engine library and its reader on generated scenes and real pictures.
#if ZELMOR_HAVE_PLATE_READER
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "PlateEngine.h"
#include "PlateReader.h"
#include "PlateSynth.h"
#include "ReadPool.h"
#include "alpr/SimpleLPR_API.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

using namespace SimpleLPR3_Native;
namespace fs = std::filesystem;

namespace {

// Tests plate reading at three levels: the reader called directly, the engine library loaded at
// run time through its exported setup function, and the wrapper that clients use with encoded
// pictures. Generated scenes carry the expected text, country and box, and the generators are
// seeded, so a run can be repeated. Recognition is judged by a minimum number of exact readings,
// while interfaces, error texts and agreement between threads must match exactly. Objects obtained
// from the library are handed back with release.
const std::string kModels = std::string(ZELMOR_TEST_BIN_DIR) + "/models";

// One reader on a single thread, shared by the tests because loading the models is slow work to
// repeat. It is created at the first call and not deleted. A failed load throws, and since the
// static is then not initialised, the next call tries again.
const plate_engine::PlateReader& Reader() {
    static plate_engine::PlateReader* r = [] {
        auto* p = new plate_engine::PlateReader;
        std::string err;
        if (!p->load(kModels, 1, err)) throw std::runtime_error(err);
        return p;
    }();
    return *r;
}

cv::Mat Grey(const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

// How many of the scene's plates were read exactly (a reading whose box meets the plate's).
int ReadExactly(const plate_synth::Scene& s, const std::vector<plate_engine::PlateReading>& res) {
    // Text and country must both match, and the boxes need to share just one pixel. The inner loop
    // stops at the first match, so a plate read twice still counts once.
    int n = 0;
    for (auto& p : s.plates)
        for (auto& r : res)
            if ((r.box & p.box).area() > 0 && r.read.text == p.spec.text && r.read.iso == p.spec.iso) {
                ++n;
                break;
            }
    return n;
}

// Gives the library's setup function, or null when the library cannot be opened; callers check
// this before going on. The library object is static because the function and the engine's objects
// live in the loaded code and must not outlast it.
SetupFunction EngineSetup() {
    static platform::DynamicLibrary lib;
    if (!lib.is_open() && !lib.open(platform::JoinPath(platform::CoreLibraryFolder(), SIMPLELPR_ENGINE_LIBRARY)))
        return nullptr;
    return lib.function<SetupFunction>(SIMPLELPR_SETUP_EXPORT);
}

// One kind of plate and the least number of exact readings out of 12 scenes. With bright set, the
// characters are light on a dark plate.
struct Category {
    const char* name;
    const char* iso;
    plate_synth::Layout layout;
    bool bright;
    int atLeast;  // of 12
};

class GeneratedPlates : public ::testing::TestWithParam<Category> {};

}  // namespace

// Each country format, one- and two-line, both polarities, in full scenes with other text,
// noise, blur, tilt and uneven light.
TEST_P(GeneratedPlates, MostAreReadExactly) {
    const Category& c = GetParam();
    // The name is part of the seed, which gives the categories different scenes. std::hash differs
    // between standard libraries, so another one may produce other scenes and slightly other
    // counts.
    plate_synth::Generator gen(1234 + static_cast<uint32_t>(std::hash<std::string>{}(c.name) % 1000));
    int exact = 0;
    for (int i = 0; i < 12; ++i) {
        plate_synth::PlateSpec p = gen.randomPlate(c.iso, c.layout);
        // Set after randomPlate, so that the category decides the polarity whatever the generator
        // filled in.
        p.brightText = c.bright;
        plate_synth::SceneOptions o;
        auto s = gen.scene(o, {p});
        // The scene is given a single plate, so this is 0 or 1 and the sum over 12 scenes can be
        // compared with atLeast.
        const int got = ReadExactly(s, Reader().read(Grey(s.image), {}));
        exact += got;
        if (!got) std::cout << "not read: " << p.text << "\n";
    }
    EXPECT_GE(exact, c.atLeast) << c.name;
}

// The bounds follow the difficulty: 11 of 12 for one line, 10 for two lines and 8 for the Japanese
// format. The names become part of the test names, so they may hold letters, digits and
// underscores but no spaces.
INSTANTIATE_TEST_SUITE_P(Formats, GeneratedPlates,
                         ::testing::Values(Category{"VN_one_line", "VN", plate_synth::Layout::OneLine, false, 11},
                                           Category{"VN_one_line_light_on_dark", "VN", plate_synth::Layout::OneLine, true, 11},
                                           Category{"VN_two_line", "VN", plate_synth::Layout::TwoLine, false, 10},
                                           Category{"VN_two_line_light_on_dark", "VN", plate_synth::Layout::TwoLine, true, 10},
                                           Category{"PH_car", "PH", plate_synth::Layout::OneLine, false, 11},
                                           Category{"PH_motorcycle", "PH", plate_synth::Layout::TwoLine, false, 10},
                                           Category{"JP", "JP", plate_synth::Layout::TwoLine, false, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlateReader, TiltedSmallAndBlurredPlates) {
    plate_synth::Generator gen(77);
    int exact = 0, total = 0;
    for (float tilt : {-14.f, 14.f})
        for (int i = 0; i < 5; ++i) {
            plate_synth::SceneOptions o;
            o.maxTiltDeg = std::abs(tilt);
            // The smallest one-line plates whose characters (about 10 pixels high) can be read.
            o.minPlateWidth = 110;
            o.maxPlateWidth = 150;
            o.maxBlur = 1.5f;
            o.maxNoise = 10;
            auto s = gen.scene(o, {gen.randomPlate("VN", plate_synth::Layout::OneLine)});
            exact += ReadExactly(s, Reader().read(Grey(s.image), {}));
            ++total;
        }
    // Two tilts with five scenes each make 10 plates, of which 8 must be read.
    EXPECT_GE(exact, total - 2);
}

// Small two-line plates: blur joins the few characters of the top line into one shape.
TEST(PlateReader, SmallTwoLinePlatesWhoseTopCharactersRunTogether) {
    plate_synth::Generator gen(3);
    struct Case {
        const char* text;
        const char* top;
        const char* bottom;
    };
    // The expected reading joins the two printed lines with a space: "13" above "83-24" reads "13
    // 83-24".
    const Case cases[] = {{"13 83-24", "13", "83-24"}, {"12 27-68", "12", "27-68"}, {"26 69-64", "26", "69-64"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        plate_synth::PlateSpec p;
        p.text = c.text;
        p.iso = "JP";
        p.top = c.top;
        p.bottom = c.bottom;
        p.layout = plate_synth::Layout::TwoLine;
        cv::Mat plate = gen.drawPlate(p, 88), blurred;
        // With an empty kernel size OpenCV derives the size from the sigma of 1.3.
        cv::GaussianBlur(plate, blurred, cv::Size(), 1.3);
        cv::Mat scene(576, 1024, CV_8UC3, cv::Scalar(90, 120, 100));
        // The target rectangle has exactly the size of the plate. Otherwise copyTo would allocate
        // a new image for the temporary view and leave the scene unchanged.
        blurred.copyTo(scene(cv::Rect(400, 250, blurred.cols, blurred.rows)));
        auto res = Reader().read(Grey(scene), {});
        // Must stop the test here, since the next lines use the first reading. The background is
        // plain, so that first reading has to be the plate.
        ASSERT_FALSE(res.empty());
        EXPECT_EQ(res[0].read.text, c.text);
        EXPECT_EQ(res[0].read.iso, "JP");
    }
}

TEST(PlateReader, SeveralPlatesInOnePicture) {
    plate_synth::Generator gen(99);
    int exact = 0, total = 0;
    for (int i = 0; i < 5; ++i) {
        plate_synth::SceneOptions o;
        o.plates = 3;
        o.width = 1280;
        o.height = 720;
        auto s = gen.scene(o);
        auto res = Reader().read(Grey(s.image), {});
        exact += ReadExactly(s, res);
        // Counts the plates the scene really holds instead of assuming three.
        total += static_cast<int>(s.plates.size());
    }
    // Integer arithmetic: with 15 plates the bound is 15 * 8 / 10 = 12.
    EXPECT_GE(exact, total * 8 / 10) << exact << " of " << total;
}

TEST(PlateReader, TextThatIsNotAPlateIsRarelySure) {
    plate_synth::Generator gen(5);
    int sure = 0;
    for (int i = 0; i < 20; ++i) {
        cv::Mat img = gen.clutterOnly(1024, 576);
        // Counts readings, not pictures, so one sign read twice with a confidence of 0.8 or more
        // uses up the whole allowance. Weaker readings are accepted here.
        for (auto& r : Reader().read(Grey(img), {})) sure += r.read.confidence >= 0.8f;
    }
    EXPECT_LE(sure, 2) << "sure readings in 20 pictures of signs without plates";
}

TEST(PlateReader, RealPhotographs) {
    const std::string dir = "/usr/share/doc/opencv-doc/examples/data/";
    if (!fs::exists(dir + "licenseplate_motion.jpg")) GTEST_SKIP() << "opencv-doc is not installed";
    // A motion-blurred car: whatever is read there is not sure, and nothing is read elsewhere.
    cv::Mat car = cv::imread(dir + "licenseplate_motion.jpg", cv::IMREAD_GRAYSCALE);
    const cv::Rect plateArea(200, 200, 200, 120);
    // A reading passes if it is unsure or if it touches the area of the plate. Only a sure reading
    // elsewhere in the picture fails.
    for (auto& r : Reader().read(car, {}))
        EXPECT_TRUE(r.read.confidence < 0.8f || (r.box & plateArea).area() > 0) << r.read.text;
    // Pictures without plates, several with text, digits or patterns.
    int sure = 0, pictures = 0;
    for (const char* f : {"building.jpg", "board.jpg", "fruits.jpg", "home.jpg", "leuvenA.jpg", "aloeL.jpg", "notes.png",
                          "imageTextN.png", "box_in_scene.png", "sudoku.png", "stuff.jpg", "starry_night.jpg"}) {
        cv::Mat g = cv::imread(dir + f, cv::IMREAD_GRAYSCALE);
        // The check at the top looks for one file only, so others may be absent. They are skipped,
        // and the message below reports how many pictures were really read.
        if (g.empty()) continue;
        ++pictures;
        for (auto& r : Reader().read(g, {})) sure += r.read.confidence >= 0.8f;
    }
    EXPECT_LE(sure, 2) << "sure readings in " << pictures << " real pictures without plates";
}

TEST(PlateEngineLibrary, MissingModelNamesTheFile) {
    SetupFunction setup = EngineSetup();
    ASSERT_NE(setup, nullptr);
    char err[256] = {};
    SIMPLELPR_Engine_Setup_Parms parms;
    // The error text must name the full path of the file that was looked for, so that a wrong
    // model folder can be recognised from the message alone.
    parms.modelFolder = "/nonexistent/zelmor-models";
    parms.errorText = err;
    parms.errorTextSize = sizeof err;
    EXPECT_EQ(setup(&parms), nullptr);
    EXPECT_STREQ(err, "model file not found: /nonexistent/zelmor-models/ch_PP-OCRv4_rec_infer.onnx");
    // A null folder means the models next to the library, so the folder is no longer the reason
    // for failure. Device 0 asks for CUDA, which must be refused with a text that says so. The
    // earlier message did not contain that word, so the buffer has been written anew.
    parms.modelFolder = nullptr;
    parms.cudaDeviceId = 0;
    EXPECT_EQ(setup(&parms), nullptr);
    EXPECT_NE(std::string(err).find("CUDA"), std::string::npos);
    char tiny[8];
    parms.errorText = tiny;
    parms.errorTextSize = sizeof tiny;
    EXPECT_EQ(setup(&parms), nullptr);
    // Eight bytes hold seven characters and the terminating zero.
    EXPECT_EQ(std::strlen(tiny), 7u) << "the text is cut to the buffer";
}

// The text finder's model is as necessary as the recogniser's: without it, or with a file that is
// no model, the engine does not start and says which file it needed.
TEST(PlateEngineLibrary, MissingOrBrokenTextFinderNamesTheFile) {
    SetupFunction setup = EngineSetup();
    ASSERT_NE(setup, nullptr);
    struct Case {
        const char* name;
        const char* finderContent;  // null: no file at all
        const char* errorStart;
    };
    const Case cases[] = {{"missing", nullptr, "model file not found: "}, {"not a model", "not a model", "cannot load model "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Process id and case name keep test processes that run side by side out of each other's
        // folders. What an earlier process with the same id may have left is removed first.
        const fs::path dir = fs::temp_directory_path() / ("zelmor-finder-" + std::to_string(::getpid()) + "-" + c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Everything else the engine needs is there.
        fs::create_symlink(kModels + "/ch_PP-OCRv4_rec_infer.onnx", dir / "ch_PP-OCRv4_rec_infer.onnx");
        fs::create_symlink(kModels + "/ppocr_keys_v1.txt", dir / "ppocr_keys_v1.txt");
        const std::string finder = (dir / "ch_PP-OCRv4_det_infer.onnx").string();
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the engine opens the file.
        if (c.finderContent) std::ofstream(finder) << c.finderContent;
        char err[512] = {};
        SIMPLELPR_Engine_Setup_Parms parms;
        // The parameters hold a bare pointer, so this string has to live until setup has returned.
        const std::string folder = dir.string();
        parms.modelFolder = folder.c_str();
        parms.errorText = err;
        parms.errorTextSize = sizeof err;
        EXPECT_EQ(setup(&parms), nullptr);
        // rfind with position 0 tests whether the text begins with the given words and the path.
        // What follows is left open, since the reason for a broken model may be worded in
        // different ways.
        EXPECT_EQ(std::string(err).rfind(std::string(c.errorStart) + finder, 0), 0u) << err;
        // Removes the links themselves; the models they point to stay.
        fs::remove_all(dir);
    }
}

TEST(PlateEngineLibrary, ObjectsAndOddImages) {
    SetupFunction setup = EngineSetup();
    ASSERT_NE(setup, nullptr);
    SIMPLELPR_Engine_Setup_Parms parms;  // models next to the library
    ISimpleLPR* engine = setup(&parms);
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(engine->setCountryWeight(L"Vietnam", 1.f));
    // An unknown country name is reported with false and does not prevent the weights from being
    // applied afterwards.
    EXPECT_FALSE(engine->setCountryWeight(L"Atlantis", 1.f));
    EXPECT_TRUE(engine->realizeCountryWeights());
    IProcessor* proc = engine->createProcessor();
    ASSERT_NE(proc, nullptr);
    engine->release();  // the processor keeps what it needs

    uint8_t one = 128;
    // A picture without plates gives an empty list, while unusable arguments such as a null image
    // or a row step of 0 for a width of 1 give no list at all. Callers have to tell the two apart,
    // since an empty list still needs its release.
    ICandidates* list = proc->analyze(&one, 1, 1, 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->numCandidates(), 0u);
    EXPECT_EQ(list->candidate(0), nullptr);
    list->release();
    EXPECT_EQ(proc->analyze(nullptr, 10, 10, 10), nullptr);
    EXPECT_EQ(proc->analyze(&one, 0, 1, 1), nullptr) << "row step below the width";

    // A plate in a 6000 x 4000 picture (wider than the engine reads): read on a scaled copy, the box in
    // the picture's own pixels.
    plate_synth::Generator gen(3);
    plate_synth::PlateSpec spec = gen.randomPlate("VN", plate_synth::Layout::OneLine);
    cv::Mat big(4000, 6000, CV_8UC1, cv::Scalar(90));
    cv::Mat plate = Grey(gen.drawPlate(spec, 900));
    const cv::Rect where(2500, 3000, plate.cols, plate.rows);
    plate.copyTo(big(where));
    // The row step is passed in bytes, which for this one-channel picture is 6000.
    list = proc->analyze(big.data, big.step, big.cols, big.rows);
    ASSERT_NE(list, nullptr);
    ASSERT_GE(list->numCandidates(), 1u);
    ICandidate* cand = list->candidate(0);
    SIMPLELPR_Rect box;
    cand->bbox(&box);
    // The box need not fit tightly: it must cover more than a third of the plate's area. A box
    // left in the scaled copy's pixels would miss the plate.
    EXPECT_GT((cv::Rect(box.left, box.top, box.width, box.height) & where).area(), where.area() / 3);
    ASSERT_GE(cand->numCountryMatches(), 1u);
    ICountryMatch* m = cand->countryMatch(0);
    std::wstring text = m->text();
    // Copying wide characters one by one into a narrow string keeps the text intact because the
    // expected plate text is plain ASCII.
    EXPECT_EQ(std::string(text.begin(), text.end()), spec.text);
    EXPECT_STREQ(m->countryISO(), L"VN");
    EXPECT_STREQ(m->country(), L"Vietnam");
    EXPECT_GT(m->confidence(), 0.8f);
    size_t slots = 0;
    // Separators have no element of their own. A text such as "30A-123.45" has 10 characters but 8
    // elements.
    for (char ch : spec.text) slots += std::isalnum(static_cast<unsigned char>(ch)) != 0;
    ASSERT_EQ(m->numElements(), slots);
    // Starts below 0 so that even a first character at the left border counts as further right.
    int lastLeft = -1;
    for (uint32_t i = 0; i < m->numElements(); ++i) {
        SIMPLELPR_Element e;
        ASSERT_TRUE(m->element(i, &e));
        EXPECT_GT(e.left, lastLeft) << "left edges in reading order";
        EXPECT_GE(e.left, where.x - 50);
        EXPECT_LE(e.left, where.x + where.width);
        lastLeft = e.left;
    }
    SIMPLELPR_Element e;
    // An index past the end gives false or null instead of undefined behaviour. The null for match
    // 1 also shows that this candidate has a single country match.
    EXPECT_FALSE(m->element(99, &e));
    EXPECT_EQ(cand->countryMatch(1), nullptr);
    m->release();
    cand->release();
    list->release();
    proc->release();
}

// One processor read from several threads at once gives each the same readings as alone, and
// leaves the images as they were.
TEST(PlateEngineLibrary, OneProcessorFromSeveralThreads) {
    SetupFunction setup = EngineSetup();
    ASSERT_NE(setup, nullptr);
    SIMPLELPR_Engine_Setup_Parms parms;
    ISimpleLPR* engine = setup(&parms);
    ASSERT_NE(engine, nullptr);
    IProcessor* proc = engine->createProcessor();
    engine->release();
    ASSERT_NE(proc, nullptr);
    plate_synth::Generator gen(21);
    std::vector<cv::Mat> images;
    for (int i = 0; i < 4; ++i) images.push_back(Grey(gen.scene(plate_synth::SceneOptions{}).image));
    // Small pictures, which the learned text finder reads too.
    for (int i = 0; i < 2; ++i) {
        plate_synth::SceneOptions small;
        small.width = 640;
        small.height = 360;
        small.minPlateWidth = 60;
        small.maxPlateWidth = 90;
        images.push_back(Grey(gen.scene(small).image));
    }
    // Joins the readings of one picture into a string that can be compared. A refused analysis
    // gives "null" and a picture without plates an empty string, so the two cannot be confused.
    // The text is copied before the match that owns it is released.
    auto texts = [&](const cv::Mat& g) {
        std::string all;
        ICandidates* list = proc->analyze(g.data, g.step, g.cols, g.rows);
        if (!list) return std::string("null");
        for (uint32_t i = 0; i < list->numCandidates(); ++i) {
            ICandidate* c = list->candidate(i);
            ICountryMatch* m = c->countryMatch(0);
            std::wstring t = m->text();
            all += std::string(t.begin(), t.end()) + ";";
            m->release();
            c->release();
        }
        list->release();
        return all;
    };
    std::vector<cv::Mat> before;
    // Copying a cv::Mat shares its pixels. Without clone the comparison below would hold the image
    // against itself and could not fail.
    for (auto& g : images) before.push_back(g.clone());
    std::vector<std::string> alone;
    for (auto& g : images) alone.push_back(texts(g));
    for (size_t i = 0; i < images.size(); ++i)
        EXPECT_EQ(cv::norm(images[i], before[i], cv::NORM_INF), 0.0) << "the engine never writes into the image";
    // Sized before the threads start, so that each one writes its own element and no lock is
    // needed. The index is captured by value because the loop goes on changing it.
    std::vector<std::string> together(images.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < images.size(); ++i) threads.emplace_back([&, i] { together[i] = texts(images[i]); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(alone, together);
    proc->release();
}

// A reader with several threads reads an image's lines side by side: it finds the same lines and
// gives the same readings, in the same order, as a reader on one thread, also when several
// callers share it.
TEST(PlateReader, ThreadsSideBySideReadAsOne) {
    plate_engine::PlateReader wide;
    std::string err;
    // Loads the same models as the shared reader but with 4 threads instead of 1. The shared
    // reader supplies the expected result for each picture.
    ASSERT_TRUE(wide.load(kModels, 4, err)) << err;
    // Handed straight to FindTextLines, so that a difference in finding the lines shows up apart
    // from a difference in reading them.
    plate_engine::ReadPool pool(3);
    plate_synth::Generator gen(77);
    std::vector<cv::Mat> images;
    for (int i = 0; i < 4; ++i) images.push_back(Grey(gen.scene(plate_synth::SceneOptions{}).image));
    plate_synth::SceneOptions small;  // read by the learned text finder as well
    small.width = 640;
    small.height = 360;
    small.minPlateWidth = 60;
    small.maxPlateWidth = 90;
    for (int i = 0; i < 2; ++i) images.push_back(Grey(gen.scene(small).image));
    plate_synth::SceneOptions large;  // wider than the classical finder's largest scale
    large.width = 2048;
    large.height = 1152;
    images.push_back(Grey(gen.scene(large).image));
    // Puts the readings into a string in their given order, so a changed order counts as a
    // difference. std::to_string writes six decimals, and the confidences must agree to that
    // precision.
    auto describe = [](const std::vector<plate_engine::PlateReading>& rs) {
        std::string all;
        for (auto& r : rs)
            all += r.read.text + "/" + r.read.iso + "/" + std::to_string(r.read.confidence) + "@" + std::to_string(r.box.x) + "," +
                   std::to_string(r.box.y) + "," + std::to_string(r.box.width) + ";";
        return all;
    };
    // Reduces a line to its position, its number of characters and its polarity, b for bright text
    // and d for dark.
    auto lines = [](const std::vector<plate_engine::TextLine>& ls) {
        std::string all;
        for (auto& l : ls)
            all += std::to_string(l.box.x) + "," + std::to_string(l.box.y) + "," + std::to_string(l.chars.size()) +
                   (l.brightText ? "b" : "d") + ";";
        return all;
    };
    std::vector<std::string> one;
    for (auto& g : images) {
        EXPECT_EQ(lines(plate_engine::FindTextLines(g, &pool)), lines(plate_engine::FindTextLines(g)));
        one.push_back(describe(Reader().read(g, {})));
        EXPECT_EQ(describe(wide.read(g, {})), one.back());
    }
    std::vector<std::string> shared(images.size());
    std::vector<std::thread> callers;
    // The callers now use the same reader at the same time, on top of the threads it uses itself.
    // The results must still equal those of the single-threaded reader.
    for (size_t i = 0; i < images.size(); ++i) callers.emplace_back([&, i] { shared[i] = describe(wide.read(images[i], {})); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(shared, one);
}

// The real engine behind the wrapper, from encoded bytes as a client sends them.
TEST(PlateEngineThroughWrapper, StillImages) {
    SimpleLPR_API api;
    ASSERT_TRUE(api.initialize(0.917857f)) << api.GetLastError();
    EXPECT_NE(std::string(api.GetInfo()).find("plate engine"), std::string::npos);
    plate_synth::Generator gen(11);
    int exact = 0;
    for (int i = 0; i < 6; ++i) {
        auto s = gen.scene(plate_synth::SceneOptions{});
        std::vector<uint8_t> bytes;
        // JPEG loses detail, so the wrapper reads slightly different pixels from those that were
        // drawn.
        cv::imencode(".jpg", s.image, bytes);
        cv::Mat grey = SimpleLPR_API::ConvertByteArrayToMat(&bytes);
        SimpleLPR_API::AnalyzeReadings r = api.Analyze(grey);
        // No result for this picture; it counts as not read, and the bound of 5 out of 6 leaves
        // room for one such case.
        if (!r) continue;
        // The plate may be in any of the result places, not necessarily the first. The break keeps
        // a picture from counting twice.
        for (int k = 0; k < SimpleLPR_API::kAnalyzeCount; ++k)
            if (s.plates[0].spec.text == r[k].licensePlate && s.plates[0].spec.iso == r[k].countryCode) {
                ++exact;
                EXPECT_GT((cv::Rect(r[k].x, r[k].y, r[k].width, r[k].height) & s.plates[0].box).area(), 0);
                break;
            }
    }
    EXPECT_GE(exact, 5);
    // Bytes that are no picture, no bytes, a 1 x 1 picture.
    std::vector<uint8_t> junk(5000, 0x17), none;
    EXPECT_EQ(api.Analyze(SimpleLPR_API::ConvertByteArrayToMat(&junk)), nullptr);
    EXPECT_EQ(api.Analyze(SimpleLPR_API::ConvertByteArrayToMat(&none)), nullptr);
    std::vector<uint8_t> px;
    cv::imencode(".png", cv::Mat(1, 1, CV_8UC1, cv::Scalar(7)), px);
    EXPECT_EQ(api.Analyze(SimpleLPR_API::ConvertByteArrayToMat(&px)), nullptr);
    EXPECT_EQ(api.Analyze(SimpleLPR_API::ConvertByteArrayToMat(nullptr)), nullptr);
    api.release();
}

TEST(PlateEngineThroughWrapper, MissingModelReachesGetLastError) {
    const std::string missing = "/nonexistent/zelmor-models-" + std::to_string(::getpid());
    // The variable must be set before initialize, which takes the model folder from it. It is
    // removed right after that call, before the remaining checks, so that later tests in this
    // process find the real models again.
    setenv("ZELMOR_PLATE_MODEL_DIR", missing.c_str(), 1);
    SimpleLPR_API api;
    EXPECT_FALSE(api.initialize(0.9f));
    unsetenv("ZELMOR_PLATE_MODEL_DIR");
    EXPECT_TRUE(api.IsError());
    // The engine's own message has to arrive unchanged through the wrapper, including the folder
    // taken from the environment.
    EXPECT_EQ(std::string(api.GetLastError()), "model file not found: " + missing + "/ch_PP-OCRv4_rec_infer.onnx");
}
#endif
