// The detection image store: ids, use counts and the size limit.
#include <gtest/gtest.h>

#include "alpr_test_support.h"

using namespace alpr_test;

namespace {

class ImageStore : public CoreFixture {
protected:
    // Stores a small tagged image with no use counted and returns its id.
    int32_t Store(int tag) {
        MatData m(TaggedImage(40, 20, tag));
        return core->push_detect_mat(&m)->matIndex;
    }
};

// The counter holds the id to be given next. 3,000,000 is itself still given out, and the one
// after it is 1, so 0 does not occur as an id.
TEST_F(ImageStore, IdsStartAtOneAndWrapAfterThreeMillion) {
    EXPECT_EQ(Store(1), 1);
    EXPECT_EQ(Store(2), 2);
    core->nextMatIndex = 3'000'000;
    EXPECT_EQ(Store(3), 3'000'000);
    EXPECT_EQ(Store(4), 1);
}

TEST_F(ImageStore, The501stImageTrimsTheTenOldestWhateverTheirUses) {
    for (int i = 0; i < 500; ++i) {
        MatData m(TaggedImage(8, 8, i % 250));
        DetectMatData* d = core->push_detect_mat(&m);
        // The use counted here would keep an image through ordinary handling; it does not protect
        // it from the trim.
        core->add_detect_mat_use(d);
    }
    EXPECT_EQ(core->detect_mat_count(), 500u);
    Store(7);
    // 500 + 1 - 10 = 491: ids 1 to 10 go and 11 is now the oldest.
    EXPECT_EQ(core->detect_mat_count(), 491u);
    for (int id = 1; id <= 10; ++id) EXPECT_TRUE(core->get_detect_mat(id).empty()) << id;
    EXPECT_FALSE(core->get_detect_mat(11).empty());
    // A trimmed id is not an error.
    core->remove_detect_mat(3);
    core->clean_detect_mat(4);
    EXPECT_EQ(core->detect_mat_count(), 491u);
}

TEST_F(ImageStore, UseCountsDecideWhenAnImageIsFreed) {
    int32_t unused = Store(1);
    core->remove_detect_mat(unused);  // 0 -> -1: freed
    EXPECT_TRUE(core->get_detect_mat(unused).empty());

    MatData m(TaggedImage(40, 20, 2));
    DetectMatData* twice = core->push_detect_mat(&m);
    core->add_detect_mat_use(twice);
    // With two uses the first removal leaves one and keeps the image; the second reaches zero and
    // frees it.
    core->add_detect_mat_use(twice);
    int32_t id = twice->matIndex;
    core->remove_detect_mat(id);
    EXPECT_FALSE(core->get_detect_mat(id).empty());
    core->remove_detect_mat(id);
    EXPECT_TRUE(core->get_detect_mat(id).empty());
}

// A lookup returns a matrix that shares the reference-counted pixels, so dropping the entry does
// not invalidate a view already taken. An unknown id gives an empty matrix that still has the
// three-channel type.
TEST_F(ImageStore, LookupsShareThePixelsAndOutliveTheEntry) {
    int32_t id = Store(9);
    cv::Mat view = core->get_detect_mat(id);
    core->clean_detect_mat(id);
    EXPECT_TRUE(core->get_detect_mat(id).empty());
    ASSERT_FALSE(view.empty());
    EXPECT_EQ(TagOf(view), 9);
    cv::Mat empty = core->get_detect_mat(12345);
    EXPECT_EQ(empty.type(), CV_8UC3);
    EXPECT_EQ(empty.cols, 0);
}

TEST_F(ImageStore, StoresTheFullSizeCopyWhenThereIsOne) {
    MatData m(TaggedImage(1920, 1080, 5));
    // The copy keeps the 1920 x 1080 picture while image is replaced by a reduced one. The store
    // must prefer the copy, and fall back to image when no copy was made.
    m.copy();
    m.image = TaggedImage(1024, 575, 5);
    int32_t id = core->push_detect_mat(&m)->matIndex;
    EXPECT_EQ(core->get_detect_mat(id).size(), cv::Size(1920, 1080));
    MatData plain(TaggedImage(640, 360, 6));
    id = core->push_detect_mat(&plain)->matIndex;
    EXPECT_EQ(core->get_detect_mat(id).size(), cv::Size(640, 360));
}

}  // namespace
