// A camera's day of record files for the tests that read them back: minute files written by the
// recorder itself (RecordCamera::record_camera under a ManualClock) from a generated 320x240
// 25 fps H.264 video, at <folder>/records/18_12_2026/cam0/<hour>/vid_<minute>.zlm, for the minutes
// 10:58 to 11:01.
//
// Every picture carries its number in the video (counted from 0) in its top 24 rows: 16 blocks of
// 20 pixels, block k white when bit k of the number is set, black otherwise. ReadStripe reads it
// back from a decoded picture or from window pixels, so a test can tell which record was shown.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct AVFrame;

namespace zt {

struct RecordDayOptions {
    int gop = 25;     // pictures per group (a key frame every gop pictures)
    int startMs = 0;  // the first picture is pushed at 10:58:00 plus this
    enum class Audio { None, Alaw, Aac } audio = Audio::None;
    int bFrames = 0;  // B-frames between reference pictures (the encoder's -bf)
    // Seconds of the day [first, second) in which nothing is pushed: holes in the minutes.
    std::vector<std::pair<int, int>> gaps;
};

class RecordDay {
public:
    static constexpr int kFirstSecond = (10 * 60 + 58) * 60;  // 10:58:00
    static constexpr int kEndSecond = (11 * 60 + 2) * 60;     // 11:02:00: the last file is 11:01
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    static constexpr int kStripeRows = 24;

    // Generates the video (cached per options in the shared test-media folder) and writes the
    // minute files. The recorder's clock is installed while it writes and removed afterwards.
    explicit RecordDay(const std::string& folder, RecordDayOptions options = {});

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The folder that holds the hour folders of this camera and day.
    const std::string& root() const { return root_; }
    std::string file(int hour, int minute) const;
    const std::vector<std::string>& files() const { return files_; }

    // Number of the first picture pushed in a second of the day (in the order pushed), -1 if none.
    int first_picture_of(int secondOfDay) const;
    // Second of the day in which picture n was pushed, -1 if it was not.
    int second_of_picture(int n) const;

    // The number in a picture's stripe, -1 when the stripe does not read as one (a block neither
    // clearly black nor clearly white).
    static int ReadStripe(const AVFrame* frame);
    // The same from a picture of width x height whose luma (0..255) at (x, y) luma() answers.
    static int ReadStripe(int width, int height, const std::function<int(int x, int y)>& luma);

private:
    std::string error_;
    std::string root_;
    std::vector<std::string> files_;
    std::map<int, int> firstPicture_;   // second of the day -> first picture
    std::map<int, int> pictureSecond_;  // picture -> second of the day
};

}  // namespace zt
