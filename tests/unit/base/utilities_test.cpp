#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/WrapperFunctions.h"
#include "platform/MyCriticalSection.h"
#include "support/TempDir.h"

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(in), std::strlen(in)), out) << in;
    const unsigned char bin[] = {0xFF, 0xFE, 0x00, 0x3E, 0x3F};
    EXPECT_EQ(base64_encode(bin, 5), "//4APj8=");
    EXPECT_EQ(base64_encode(nullptr, 0), "");
    for (auto [in, out] : cases) {
        const auto bytes = base64_decode(out);
        ASSERT_TRUE(bytes) << out;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), in);
    }
    EXPECT_EQ(base64_decode("//4APj8="), std::vector<uint8_t>(bin, bin + 5));
}

TEST(Base64, DecodeRefusesWhatEncodeNeverWrites) {
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zm8=", "Zm9*", "Zm 9v", "=m9v"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(WrapperStringCopy, BoundedAndNeverSplitsAUtf8Character) {
    struct Case {
        std::string src;
        size_t size;
        std::string kept;
    };
    const std::string e_acute = "\xC3\xA9";           // 2 bytes
    const std::string dong = "\xE2\x82\xAB";          // 3 bytes
    const std::string emoji = "\xF0\x9F\x9A\x97";     // 4 bytes
    const Case cases[] = {
        {std::string(300, 'x'), 256, std::string(255, 'x')},
        {"abc", 256, "abc"},
        {"", 8, ""},
        {"abcd", 4, "abc"},
        {"ab" + e_acute, 4, "ab"},          // the 2-byte character would be cut: dropped whole
        {"ab" + e_acute, 5, "ab" + e_acute},
        {"a" + dong + "b", 4, "a"},
        {"a" + dong + "b", 5, "a" + dong},
        {emoji + emoji, 8, emoji},
        {"x", 1, ""},
    };
    for (const auto& c : cases) {
        std::vector<char> buf(c.size + 4, '#');
        size_t n = WrapperFuntions::WrapperStringCopy(buf.data(), c.size, c.src);
        EXPECT_EQ(std::string(buf.data()), c.kept) << c.src << " into " << c.size;
        EXPECT_EQ(n, c.kept.size());
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer";
    }
    std::string back;
    WrapperFuntions::WrapperStringCopy(back, nullptr);
    EXPECT_EQ(back, "");
    WrapperFuntions::WrapperStringCopy(back, "51F-123.45");
    EXPECT_EQ(back, "51F-123.45");
}

TEST(MaskStreamAddress, HidesTheWholeUserInformation) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtsp://admin:secret@10.0.0.5:554/stream1", "rtsp://***@10.0.0.5:554/stream1"},
        {"rtsp://admin:p@ss@cam/x", "rtsp://***@cam/x"},
        {"rtsp://user%3Asecret@host/x", "rtsp://***@host/x"},
        {"http://token@cam/video", "http://***@cam/video"},
        {"rtsp://@cam/x", "rtsp://***@cam/x"},
        {"rtsp://cam:554/live?user=a@b", "rtsp://cam:554/live?user=a@b"},
        {"/videos/gate.mp4", "/videos/gate.mp4"},
        {"https://u:p@h", "https://***@h"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(MaskStreamAddress(in), out) << in;
}

TEST(PlateRect, TextForm) {
    EXPECT_EQ(Zelmor_ALPR_Core::PlateRect(1, 2, 3, 4).toString(), "1, 2, 3, 4");
    EXPECT_EQ(Zelmor_ALPR_Core::PlateRect().toString(), "0, 0, 0, 0");
}

TEST(FileProvider, SavesGuidNamedFilesAndDeletes) {
    TempDir dir;
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    std::string p1 = FileProvider::SaveToAppData("<a/>", false);
    std::string p2 = FileProvider::SaveToAppData("<b/>", false);
    EXPECT_NE(p1, p2);
    EXPECT_EQ(std::filesystem::path(p1).parent_path(), std::filesystem::path(dir.path()) / "Zelmor_ALPR");
    EXPECT_EQ(std::filesystem::path(p1).filename().string().size(), 36u + 4u);
    std::filesystem::create_directory(dir.path() + "/Zelmor_ALPR/sub");
    std::string p3 = FileProvider::SaveToAppData("<c/>", true);  // clears the earlier files, keeps folders
    EXPECT_FALSE(std::filesystem::exists(p1));
    EXPECT_FALSE(std::filesystem::exists(p2));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/Zelmor_ALPR/sub"));
    std::ifstream f(p3);
    std::string content;
    std::getline(f, content);
    EXPECT_EQ(content, "<c/>");
    FileProvider::Delete(p3);
    FileProvider::Delete(p3);  // a second delete is ignored
    EXPECT_FALSE(std::filesystem::exists(p3));
    unsetenv("XDG_DATA_HOME");
}

TEST(MyCriticalSection, FailedEnterLeavesTheLockUsable) {
    MyCriticalSection cs;
    std::thread holder([&] {
        // This thread holds the lock once, then fails a nested enter and leaves twice.
        cs.Enter();
        MyCriticalSection::SimulateEnterFailureOnThisThread();
        cs.Enter();
        EXPECT_TRUE(cs.isEnterFailed);
        cs.Leave();  // matches the failed enter: must not unlock
        cs.Leave();  // the real unlock
    });
    holder.join();
    // Another thread's Leave after the failure still unlocks: the lock is usable by everyone.
    bool entered = false;
    std::thread other([&] {
        cs.Enter();
        EXPECT_FALSE(cs.isEnterFailed);
        cs.Leave();
        entered = cs.TryEnter();
        if (entered) cs.Leave();
    });
    other.join();
    EXPECT_TRUE(entered);
}
