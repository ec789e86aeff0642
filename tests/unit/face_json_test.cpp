// SPDX-License-Identifier: MIT
// Face objects of the feed document, driver message text, and the driver's result records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BiometryDriver.h"
#include "EngineCommon.h"
#include "FaceJson.h"

namespace {

// Only rect, score and estimations are set; the descriptor stays at its default, which the
// documents show as an empty string.
BiometryDriver::FaceDescriptorData face(
    BiometryDriver::Rect rect, float score, std::map<std::string, float> estimations)
{
    BiometryDriver::FaceDescriptorData data;
    data.rect = rect;
    data.detectionScore = score;
    data.estimations = std::move(estimations);
    return data;
}

TEST(FaceJsonTest, FaceObjectsAsTheFeedDocumentWritesThem)
{
    struct Case {
        BiometryDriver::FaceDescriptorData face;
        std::string json;
    };
    // Box fields become decimal strings in sorted key order, and the score becomes a six-decimal
    // string. Empty estimations become null, while floats widen to double, so 0.9f becomes
    // 0.8999999761581421. NaN and infinity become null, and 0.0000004f prints as 0.000000.
    for (const Case& c :
        std::vector<Case> {
            { face({ -3, 10, 120, 140 }, 0.98f, {}),
                R"({"bound_box":{"height":"140","width":"120","x":"-3","y":"10"},"descriptor":"",)"
                R"("detection_score":"0.980000","estimations":null})" },
            { face({ 0, 0, 1, 1 }, 1.0f, { { "rgba", 0.9f }, { "rand", 0.5f }, { "flyf", -1.0f } }),
                R"({"bound_box":{"height":"1","width":"1","x":"0","y":"0"},"descriptor":"",)"
                R"("detection_score":"1.000000","estimations":{"flyf":-1.0,"rand":0.5,"rgba":0.8999999761581421}})" },
            { face({ 5, -7, 2147483647, -2147483647 - 1 }, 0.0000004f,
                  { { "rgba", std::numeric_limits<float>::quiet_NaN() },
                      { "flyf", std::numeric_limits<float>::infinity() } }),
                R"({"bound_box":{"height":"-2147483648","width":"2147483647","x":"5","y":"-7"},"descriptor":"",)"
                R"("detection_score":"0.000000","estimations":{"flyf":null,"rgba":null}})" },
        })
        EXPECT_EQ(FaceJson::faceObject(c.face).dump(), c.json);
}

// Descriptors go out as Base64 of exactly descriptorSize bytes: 5 bytes give 8 characters, and one
// zero byte gives "AA==". The array follows data order, and an empty result gives [].
TEST(FaceJsonTest, DescriptorBytesGoOutAsBase64InDriverOrder)
{
    uint8_t first[] = { 'F', 'D', 'S', 'C', 0xff };
    uint8_t second[] = { 0x00 };
    BiometryDriver::FaceDescriptorResult result;
    result.errCode = 1; // not read: the records alone make the array
    result.detectionsCount = 7;
    result.data.push_back(face({}, 0.5f, {}));
    result.data.back().descriptor = first;
    result.data.back().descriptorSize = sizeof first;
    result.data.push_back(face({}, 0.25f, {}));
    result.data.back().descriptor = second;
    result.data.back().descriptorSize = sizeof second;
    const nlohmann::json faces = FaceJson::faceObjects(result);
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces[0]["descriptor"], "RkRTQ/8=");
    EXPECT_EQ(faces[1]["descriptor"], "AA==");
    EXPECT_EQ(faces[1]["detection_score"], "0.250000");
    EXPECT_EQ(FaceJson::faceObjects(BiometryDriver::FaceDescriptorResult()).dump(), "[]");
}

TEST(FaceJsonTest, MessagesConvertBetweenWideAndUtf8)
{
    const std::wstring message = L"Изображение монотонное. Среднее значение 0.000000 \U0001F600";
    // U+1F600 becomes the four UTF-8 bytes F0 9F 98 80, and converting back restores the same wide
    // string.
    const std::string utf8 = FaceJson::messageUtf8(message);
    EXPECT_EQ(utf8, "Изображение монотонное. Среднее значение 0.000000 \xF0\x9F\x98\x80");
    EXPECT_EQ(BiometryDriverEngineImplementation::_utf8_converter.from_bytes(utf8), message);
    struct Case {
        std::string bytes;
        std::wstring wide;
    };
    // Ill-formed input decodes to U+FFFD instead of throwing. The two-byte overlong form gives two
    // replacements, and the encoded surrogate gives one.
    for (const Case& c : std::vector<Case> {
             { "", L"" },
             { "a\xFF"
               "b",
                 L"a\uFFFDb" }, // no such lead byte
             { "\xD0", L"\uFFFD" }, // cut short
             { "\xC0\xAF", L"\uFFFD\uFFFD" }, // overlong slash
             { "\xED\xA0\x80", L"\uFFFD" }, // surrogate
         })
        EXPECT_EQ(BiometryDriverEngineImplementation::_utf8_converter.from_bytes(c.bytes), c.wide);
}

TEST(DriverTypesTest, FreshResultAndSharedDescriptorArrays)
{
    const BiometryDriver::FaceDescriptorResult fresh;
    EXPECT_EQ(fresh.errCode, 0);
    EXPECT_TRUE(fresh.Message.empty());
    EXPECT_EQ(fresh.detectionsCount, 0);
    EXPECT_TRUE(fresh.data.empty());

    BiometryDriver::FaceDescriptorResult result;
    BiometryDriver::FaceDescriptorData record;
    // Pushing the record copies only the pointer, so result.data owns this one array.
    record.descriptor = new uint8_t[4] { 1, 2, 3, 4 };
    record.descriptorSize = 4;
    result.data.push_back(record);
    result.data.push_back(BiometryDriver::FaceDescriptorData()); // null pointer: skipped
    const std::vector<BiometryDriver::FaceDescriptorData> copies = result.data;
    // copies is a shallow copy that still holds the pointer after the dispose below, so it must
    // not be read afterwards.
    EXPECT_EQ(copies[0].descriptor, result.data[0].descriptor) << "copies share the array";
    // Freed exactly once: the sanitizer builds catch a second free or a leak.
    BiometryDriver::Extractor().faceDescriptorResultDispose(result);
}

} // namespace
