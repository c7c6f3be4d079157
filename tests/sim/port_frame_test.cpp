// What the simulator and the log player put on the "Image" port is what the localizer
// reads back: rows padded to 4 bytes, for every width and both channel counts.
#include <gtest/gtest.h>

#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "localizer/port_conversion.h"
#include "tools/sim/port_frame.h"

TEST(PortFrameImage, ImagesComeBackIntactThroughTheLocalizersConversion) {
  cv::RNG rng(3);
  for (const int channels : {1, 3}) {
    for (const int width : {1, 2, 3, 5, 7, 8, 13, 512}) {
      SCOPED_TRACE(::testing::Message() << channels << " channel(s), width " << width);
      cv::Mat image(9, width, CV_8UC(channels));
      rng.fill(image, cv::RNG::UNIFORM, 0, 256);
      Vantra::TimedImageData sample;
      movo::sim::fillImage(sample, RTC::Time{0, 0}, image);
      EXPECT_EQ(sample.data.widthStep % 4, 0);
      std::ostringstream err;
      const cv::Mat back = imageFromPort(sample.data, err);
      ASSERT_FALSE(back.empty()) << err.str();
      cv::Mat asSent = image;
      if (back.channels() != image.channels()) cv::cvtColor(image, asSent, cv::COLOR_GRAY2BGR);
      EXPECT_EQ(cv::norm(back, asSent, cv::NORM_INF), 0.0);
    }
  }
}
