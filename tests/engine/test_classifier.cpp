// The classifier on real ONNX Runtime sessions over the generated fixture models.
#include "engine/model/classifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pictures.h"
#include "tests/support/sandbox.h"

namespace tiltora {
namespace {

using test::fixture_model;

// Normalised values a bright and a dark pixel roughly have; the steerable model only compares
// the mean brightness of its four 48-pixel border strips.
constexpr float BRIGHT = 2.0f;
constexpr float DARK = -2.0f;
constexpr int BAND = 48;

// The order is that of the steerable model's classes: top is class 0 (correction 0), left 1 (90),
// bottom 2 (180), right 3 (-90).
enum class Edge { top, left, bottom, right };

// A dark tensor with a bright band along one edge, the same in all three planes.
std::vector<float> tensor_with_band(Edge edge) {
    std::vector<float> tensor(TENSOR_VALUES, DARK);
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < IMAGE_SIZE; ++y) {
            for (int x = 0; x < IMAGE_SIZE; ++x) {
                const bool in_band = (edge == Edge::top && y < BAND) ||
                                     (edge == Edge::left && x < BAND) ||
                                     (edge == Edge::bottom && y >= IMAGE_SIZE - BAND) ||
                                     (edge == Edge::right && x >= IMAGE_SIZE - BAND);
                if (in_band) {
                    // The planes lie one after another, each stored row by row, so channel 1, row
                    // 0, column 0 lands at IMAGE_SIZE * IMAGE_SIZE, right behind the whole first
                    // plane.
                    tensor[(static_cast<std::size_t>(c) * IMAGE_SIZE + y) * IMAGE_SIZE + x] =
                        BRIGHT;
                }
            }
        }
    }
    return tensor;
}

// Returns the message of the std::runtime_error that `action` throws, or an empty string when it
// throws nothing. Any other exception type passes through and fails the test, so the callers check
// the type of the failure as well as its text.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(OpenSession, FailsOnMissingAndInvalidModelFiles) {
    test::Sandbox sandbox;
    const auto not_a_model = sandbox / "not-a-model.onnx";
    test::write_text(not_a_model, "this is plain text, not a protocol buffer");

    // Two different failures: a path with nothing behind it, and a file that can be read but does
    // not parse as a model.
    for (const auto& path : {sandbox / "missing.onnx", not_a_model}) {
        SCOPED_TRACE(path.string());
        const std::string message = failure_of([&] { open_session(path); });
        EXPECT_FALSE(message.empty());
    }
}

TEST(OpenSession, ReportsTheFirstInputName) {
    Session session = open_session(fixture_model("steerable.onnx"));
    EXPECT_EQ(session.input_name(), "pixels");
}

// Opening does not compare the model's input shape with the classifier's tensor; the mismatch
// shows only when the model runs. The name passed is the session's own, so it cannot be the cause,
// and the second attempt shows that one failed run does not change how the next one fails.
TEST(OpenSession, ModelWithUnfitInputOpensButEveryRunFails) {
    Session session = open_session(fixture_model("misfit.onnx"));
    const std::vector<float> tensor = tensor_with_band(Edge::top);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string message =
            failure_of([&] { classify_tensor(session, session.input_name(), tensor); });
        // The runtime's own message about the dimensions comes through unchanged.
        EXPECT_NE(message.find("dimension"), std::string::npos) << message;
    }
}

// Thread counts, spinning and Runs side by side on one session change when the work is done,
// never a score: every way gives the same scores, bit for bit, on the steerable model and on one
// whose convolutions and matrix products the runtime splits among its threads.
TEST(OpenSession, SchedulingOptionsChangeNoScore) {
    struct Way {
        SessionOptions options;
        std::size_t side_by_side = 1;  // threads calling run() at once on the one session
    };
    // The first way, one thread and one Run at a time, is the reference for the others, so it has
    // to stay at index 0.
    const std::vector<Way> ways{
        {{.intra_op_threads = 1}},
        {{.intra_op_threads = 2}},
        {{.intra_op_threads = 2, .intra_op_spinning = false}},
        {{.intra_op_threads = 3, .stop_spinning_after_run = false}},
        {{}},
        // A run's way: single-threaded Runs side by side, and two-threaded ones.
        {{.intra_op_threads = 1}, 4},
        {{.intra_op_threads = 2}, 3},
    };
    const std::vector<Edge> edges{Edge::top, Edge::left, Edge::right, Edge::bottom};
    for (const char* model : {"steerable.onnx", "convolved.onnx"}) {
        SCOPED_TRACE(model);
        // The reference scores, one vector per entry of `edges`, kept across all ways of one model
        // and started afresh for the next model.
        std::vector<std::vector<float>> first;
        for (std::size_t w = 0; w < ways.size(); ++w) {
            SCOPED_TRACE(w);
            // The options are given when a session is opened, so each way needs a session of its
            // own.
            Session session = open_session(fixture_model(model), ways[w].options);
            // Each thread runs every tensor, starting at its own, so that different tensors
            // run at the same moment.
            const std::size_t threads = ways[w].side_by_side;
            // Indexed by thread, then by edge. Every slot exists before the threads start and each
            // thread writes only to its own row, so no lock is needed.
            std::vector<std::vector<std::vector<float>>> scores(
                threads, std::vector<std::vector<float>>(edges.size()));
            const auto work = [&](std::size_t t) {
                for (std::size_t k = 0; k < edges.size(); ++k) {
                    // With four edges, thread 1 runs 1, 2, 3, 0 and thread 3 runs 3, 0, 1, 2.
                    // Storing by `e` and not by `k` puts the scores back in edge order, so rows of
                    // different threads can be compared directly.
                    const std::size_t e = (t + k) % edges.size();
                    scores[t][e] = session.run(tensor_with_band(edges[e]));
                }
            };
            std::vector<std::thread> others;
            for (std::size_t t = 1; t < threads; ++t)
                others.emplace_back(work, t);
            // The calling thread does share 0 itself, so a way with side_by_side = 1 starts no
            // extra thread.
            work(0);
            // The joins must come before the scores are read: until then the other threads may
            // still be writing them.
            for (std::thread& other : others)
                other.join();
            if (w == 0)
                first = scores[0];
            // Vectors of floats are compared with ==, without tolerance: a difference in the last
            // digit fails.
            for (std::size_t t = 0; t < threads; ++t)
                EXPECT_EQ(scores[t], first) << "thread " << t;
        }
        // Equal scores alone would also come from a model that ignores its input, so each model
        // must show that it reacts to the tensor: this one by giving the left band its correction
        // of 90.
        if (std::string(model) == "steerable.onnx") {
            Session session = open_session(fixture_model(model));
            EXPECT_EQ(classify_tensor(session, "pixels", tensor_with_band(Edge::left)).correction,
                      90);
        } else {
            // The convolved model's scores differ from one tensor to the next: the check above
            // compared scores that mean something.
            EXPECT_NE(first[0], first[1]);
        }
    }
}

TEST(OpenSession, FromSeveralThreadsAtOnce) {
    // The runtime's one environment per process is created by whichever thread comes first.
    std::vector<int> corrections(4, -1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < corrections.size(); ++i) {
        // `i` is captured by value because the loop goes on changing it while the thread runs.
        // Each thread writes a different element, and the starting value -1 is no valid
        // correction, so an element left unwritten would show.
        threads.emplace_back([&corrections, i] {
            Session session = open_session(fixture_model("steerable.onnx"));
            corrections[i] =
                classify_tensor(session, "pixels", tensor_with_band(Edge::right)).correction;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(corrections, std::vector<int>(4, -90));
}

TEST(Softmax, IsStableAndSumsToOne) {
    struct Case {
        std::vector<float> scores;
        std::vector<double> expected;
    };
    // Exponentiating such a score directly would overflow to infinity and end in infinity divided
    // by infinity. Taken relative to the largest score, {big, -big, 0, big} becomes {0, -2e30,
    // -1e30, 0}, whose exponentials 1, 0, 0, 1 give 0.5, 0, 0, 0.5.
    const float big = 1e30f;
    // In the third case the exponentials are 1 and 3, hence 1/4 and 3/4. In the last, exp(-1000)
    // underflows to zero even as a double, so a direct quotient would be 0/0.
    const std::vector<Case> cases = {
        {{1.0f, 1.0f, 1.0f, 1.0f}, {0.25, 0.25, 0.25, 0.25}},
        {{big, -big, 0.0f, big}, {0.5, 0.0, 0.0, 0.5}},
        {{0.0f, std::log(3.0f)}, {0.25, 0.75}},
        {{-1000.0f, -1000.0f}, {0.5, 0.5}},
    };
    for (const Case& c : cases) {
        const std::vector<double> p = softmax(c.scores);
        // An assertion that ends the test, because the loop below indexes both vectors up to this
        // size.
        ASSERT_EQ(p.size(), c.expected.size());
        for (std::size_t i = 0; i < p.size(); ++i) {
            EXPECT_TRUE(std::isfinite(p[i]));
            EXPECT_NEAR(p[i], c.expected[i], 1e-6) << "index " << i;
        }
        // The sum is held to a much tighter bound than the single values, whose expected figures
        // suffer from rounding such as that of log(3) to a float.
        EXPECT_NEAR(std::accumulate(p.begin(), p.end(), 0.0), 1.0, 1e-12);
    }
    EXPECT_TRUE(softmax(std::vector<float>{}).empty());
}

TEST(ResultFromScores, PicksTheLowerIndexOnTiesAndMapsCorrections) {
    struct Case {
        std::vector<float> scores;
        int class_index;
        int correction;
        double confidence;
    };
    // In the second case classes 1, 2 and 3 tie, so 1 wins with a third of the probability; class
    // 0 adds only about e^-102. In the last case the winner has e / (3 + e), about 0.475: a low
    // confidence does not stop a result from being given.
    const std::vector<Case> cases = {
        {{3.0f, 3.0f, -100.0f, -100.0f}, 0, 0, 0.5},
        {{-100.0f, 2.0f, 2.0f, 2.0f}, 1, 90, 1.0 / 3.0},
        {{0.0f, 0.0f, 1e30f, 0.0f}, 2, 180, 1.0},
        {{0.0f, 0.0f, 0.0f, 1.0f}, 3, -90, std::exp(1.0) / (3.0 + std::exp(1.0))},
    };
    for (const Case& c : cases) {
        const OrientationResult r = result_from_scores(c.scores);
        EXPECT_EQ(r.class_index, c.class_index);
        EXPECT_EQ(r.correction, c.correction);
        EXPECT_NEAR(r.confidence, c.confidence, 1e-9);
    }
}

TEST(ResultFromScores, RefusesScoresItCannotActOn) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN compares false with everything, so a plain search for the maximum could pass over it,
    // and an infinite score turns into NaN once it is subtracted from itself. Both must be refused
    // even though four scores are present.
    const std::vector<std::vector<float>> cases = {
        {},                              // no scores at all
        {0.0f, 0.0f, 0.0f, 0.0f, 9.0f},  // the winner has no correction
        {0.0f, nan, 0.0f, 0.0f},
        {inf, 0.0f, 0.0f, 0.0f},
    };
    for (const auto& scores : cases) {
        EXPECT_THROW(result_from_scores(scores), std::runtime_error) << scores.size();
    }
    // A fifth score that loses does no harm.
    EXPECT_EQ(result_from_scores(std::vector<float>{0.0f, 5.0f, 0.0f, 0.0f, 1.0f}).correction, 90);
}

TEST(ClassifyTensor, SteerableModelGivesEachClass) {
    Session session = open_session(fixture_model("steerable.onnx"));
    // The correction is the clockwise turn that brings the bright edge to the top: a left band
    // needs 90, a right band -90, which is a quarter turn the other way.
    const struct {
        Edge edge;
        int class_index;
        int correction;
    } cases[] = {
        {Edge::top, 0, 0}, {Edge::left, 1, 90}, {Edge::bottom, 2, 180}, {Edge::right, 3, -90}};
    for (const auto& c : cases) {
        const OrientationResult r = classify_tensor(session, "pixels", tensor_with_band(c.edge));
        EXPECT_EQ(r.class_index, c.class_index);
        EXPECT_EQ(r.correction, c.correction);
        EXPECT_GT(r.confidence, 0.9);
        // The upper bound is inclusive because a clear winner's probability can round to exactly
        // 1.
        EXPECT_LE(r.confidence, 1.0);
    }
}

// A uniform tensor gives all four strips the same mean, hence four equal scores. The lowest index
// wins the tie, so a picture without any evidence is left as it is, with confidence 1/4.
TEST(ClassifyTensor, EqualStripsTieToUpright) {
    Session session = open_session(fixture_model("steerable.onnx"));
    const OrientationResult r =
        classify_tensor(session, "pixels", std::vector<float>(TENSOR_VALUES, 0.5f));
    EXPECT_EQ(r.class_index, 0);
    EXPECT_EQ(r.correction, 0);
    EXPECT_DOUBLE_EQ(r.confidence, 0.25);
}

TEST(ClassifyTensor, FailsCleanlyOnUnusableInput) {
    Session session = open_session(fixture_model("steerable.onnx"));
    // A valid tensor, so that in the checks of the wrong name and of the empty session the tensor
    // cannot be what fails.
    const std::vector<float> good = tensor_with_band(Edge::left);
    // The length must match exactly: one value too few, none at all and seven too many are all
    // refused.
    const std::vector<float> short_tensor(TENSOR_VALUES - 1, 0.0f);
    const std::vector<float> long_tensor(TENSOR_VALUES + 7, 0.0f);

    EXPECT_FALSE(failure_of([&] { classify_tensor(session, "pixels", short_tensor); }).empty());
    EXPECT_FALSE(failure_of([&] { classify_tensor(session, "pixels", {}); }).empty());
    EXPECT_FALSE(failure_of([&] { classify_tensor(session, "pixels", long_tensor); }).empty());
    EXPECT_FALSE(failure_of([&] { classify_tensor(session, "other", good); }).empty());
    // A default-constructed session has no model behind it; using it must end in a
    // std::runtime_error like the other failures.
    Session empty;
    EXPECT_FALSE(failure_of([&] { classify_tensor(empty, "", good); }).empty());
    // The session is still usable after the failures.
    EXPECT_EQ(classify_tensor(session, "pixels", good).correction, 90);
}

// The rule that a winner needs a correction, here reached through a real model: its fifth score,
// index 4, wins, and the message has to name that class.
TEST(ClassifyTensor, ModelWithAFifthWinningScoreFailsWithAClearMessage) {
    Session session = open_session(fixture_model("wide.onnx"));
    const std::string message =
        failure_of([&] { classify_tensor(session, "pixels", tensor_with_band(Edge::left)); });
    EXPECT_NE(message.find("class 4"), std::string::npos) << message;
    EXPECT_NE(message.find("orientations"), std::string::npos) << message;
}

TEST(ClassifyTensor, SessionSurvivesAMove) {
    Session first = open_session(fixture_model("steerable.onnx"));
    // Both the input name and the ability to run must move along; `first` is not used again.
    Session second = std::move(first);
    EXPECT_EQ(second.input_name(), "pixels");
    EXPECT_EQ(classify_tensor(second, "pixels", tensor_with_band(Edge::bottom)).correction, 180);
}

TEST(ClassifyPhoto, BrightBandOnTheLeftEdgeNeedsAQuarterTurnClockwise) {
    test::Sandbox sandbox;
    const auto photo = sandbox / "band-left.png";
    test::RgbPicture image(800, 600, 20);
    // The band covers the left 160 of 800 columns over the full height. Unlike the tensor tests,
    // this one starts from a picture file, so reading it and preparing its pixels must keep left
    // on the left for class 1 to win.
    image.fill(0, 0, 160, 600, 250);
    test::save_picture(photo, image);

    Session session = open_session(fixture_model("steerable.onnx"));
    const OrientationResult r = classify_photo(session, session.input_name(), photo);
    EXPECT_EQ(r.class_index, 1);
    EXPECT_EQ(r.correction, 90);
    EXPECT_GT(r.confidence, 0.9);

    // The session has just classified a photo, so only the absent file can cause this failure.
    EXPECT_THROW(classify_photo(session, session.input_name(), sandbox / "missing.png"),
                 std::runtime_error);
}

}  // namespace
}  // namespace tiltora
