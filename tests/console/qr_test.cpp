/*
 * Tests the QR encoder and its text drawing. Drawn text is parsed back into module rows to check
 * the quiet zone and every module against the matrix, then decoded by the external zbarimg tool.
 * Further cases check that encode picks level M at the smallest version and fails with a message
 * on oversized input.
 */
#include "console/qr.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace quillory::qr {
namespace {

// Turns the drawn text back into module rows (quiet zone included).
std::vector<std::vector<bool>> parse_drawing(const std::string& text) {
    std::vector<std::vector<bool>> rows;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto eol = text.find('\n', pos);
        EXPECT_NE(eol, std::string::npos) << "every row ends with a line feed";
        const std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        std::vector<bool> upper, lower;
        // Each text row carries two module rows: a full block is dark in both, the upper or lower
        // half block darkens one, a space leaves both light; the block characters are three UTF-8
        // bytes, hence the step of 3.
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] == ' ') {
                upper.push_back(false), lower.push_back(false), i += 1;
            } else if (line.compare(i, 3, "█") == 0) {
                upper.push_back(true), lower.push_back(true), i += 3;
            } else if (line.compare(i, 3, "▀") == 0) {
                upper.push_back(true), lower.push_back(false), i += 3;
            } else if (line.compare(i, 3, "▄") == 0) {
                upper.push_back(false), lower.push_back(true), i += 3;
            } else {
                // On an unknown character the rows parsed so far are returned, so the caller's
                // size checks fail too.
                ADD_FAILURE() << "unexpected character in row";
                return rows;
            }
        }
        rows.push_back(upper);
        rows.push_back(lower);
    }
    return rows;
}

// Decodes with zbarimg, an independent reader, through a PBM file.
std::string zbar_decode(const std::vector<std::vector<bool>>& rows) {
    constexpr int scale = 4;
    // The process id in the name keeps parallel runs from sharing a file.
    const std::string path = ::testing::TempDir() + "qr_" + std::to_string(::getpid()) + ".pbm";
    {
        std::ofstream out(path);
        const std::size_t w = rows.at(0).size();
        // Plain PBM (P1) lists width and height, then 1 for each dark pixel; every module becomes
        // a 4×4 block of pixels.
        out << "P1\n" << w * scale << " " << rows.size() * scale << "\n";
        for (const auto& row : rows)
            for (int sy = 0; sy < scale; ++sy) {
                for (bool dark : row)
                    for (int sx = 0; sx < scale; ++sx) out << (dark ? "1 " : "0 ");
                out << "\n";
            }
    }
    const std::string cmd = "zbarimg --raw -q " + path + " 2>/dev/null";
    std::string result;
    // If zbarimg can't be run, the result stays empty and the comparison fails.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) result.append(buf, n);
        ::pclose(p);
    }
    std::remove(path.c_str());
    while (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
}

// The error-correction level from the format bits next to the top-left
// finder (ISO/IEC 18004): 0 = M, 1 = L, 3 = Q, 2 = H.
int ecc_level(const Matrix& m) {
    const bool bit14 = m.at(0, 8), bit13 = m.at(1, 8);
    // For level M the unmasked bits are 00; the mask makes the drawn bits 10, raw 2, and the XOR
    // gives back 0.
    const int raw = (bit14 << 1) | bit13;
    return raw ^ 0b10;  // the format mask 0x5412 flips bit 14
}

TEST(Qr, DrawnPairingUriDecodesBack) {
    const std::string uri =
        "quillory://pair?v=2&pc=AAECAwQFBgcICQoLDA0ODw&s=3q2-7wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhs&p=47100"
        "&h=192.168.1.5,fd12::1&n=Studio%20PC";
    const auto matrix = encode(uri);
    ASSERT_TRUE(matrix) << matrix.error().joined();
    const auto text = draw_text(*matrix);
    const auto rows = parse_drawing(text);
    // Quiet zone of 4 on every side; an odd module count leaves one light half-row.
    const int total = matrix->size + 8;
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(total + 1));
    for (const auto& row : rows) ASSERT_EQ(row.size(), static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) {
        for (int q = 0; q < 4; ++q) {
            EXPECT_FALSE(rows[q][i]);
            EXPECT_FALSE(rows[i][q]);
            EXPECT_FALSE(rows[total - 1 - q][i]);
            EXPECT_FALSE(rows[i][total - 1 - q]);
        }
        EXPECT_FALSE(rows[total][i]);
    }
    for (int y = 0; y < matrix->size; ++y)
        for (int x = 0; x < matrix->size; ++x) ASSERT_EQ(rows[y + 4][x + 4], matrix->at(x, y));
    // A round trip through an independent reader checks the drawing as a working code.
    EXPECT_EQ(zbar_decode(rows), uri);
}

TEST(Qr, LevelMSmallestVersionNoBoost) {
    struct Case {
        std::string text;
        int size;
    };
    // Version 1-M holds 14 bytes and 20 alphanumeric characters; a short text
    // would fit at Q too, and must stay at M.
    const std::vector<Case> cases = {
        {"quillory", 21},
        {std::string(14, 'a'), 21},
        {std::string(15, 'a'), 25},
        {"QUILLORY 0123456789A", 21},
        {"QUILLORY 0123456789AB", 25},
    };
    // Size 21 is version 1 and 25 version 2; the level must read 0, meaning M.
    for (const auto& c : cases) {
        const auto m = encode(c.text);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->size, c.size) << c.text;
        EXPECT_EQ(ecc_level(*m), 0) << c.text;
    }
}

TEST(Qr, TooLongFailsWithEncoderText) {
    // 3000 bytes is past what encode accepts, so it returns an error whose message is not empty.
    const auto m = encode(std::string(3000, 'x'));
    ASSERT_FALSE(m);
    EXPECT_FALSE(m.error().message().empty());
}

}  // namespace
}  // namespace quillory::qr
