// app_lib/titlebar.h: the native half of the integrated caption that needs no
// window: the appearance the page draws for, and the maximise button's
// rectangle as the page reports it. On this platform the button is client
// area, so the page's own :hover serves and the hover flag stays false.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "util/json.h"

namespace pelgo {

struct TitlebarAppearance {
  std::string platform;
  std::string style;
  std::string layout;  // buttons left of the colon, then right of it
  std::map<std::string, std::string> icons;  // button name to a data: URL
  std::uint8_t corner_radius = 0;
};

TitlebarAppearance build_titlebar_appearance();

// Device pixels of the client area; left and top inclusive, right and
// bottom exclusive. All zeros: no button on screen.
struct MaxButtonRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const MaxButtonRect&) const = default;
};

// The page's CSS-pixel rectangle at the window's scale; a width or height
// of zero or less withdraws the button.
MaxButtonRect max_button_rect(double scale, double x, double y, double width, double height);

// Keeps the rectangle for the process (the window's own thread only).
void set_max_button_rect(double scale, double x, double y, double width, double height);
MaxButtonRect stored_max_button_rect();

bool max_button_hovered();

// The frame the window is built with, from the stored "titlebar" setting:
// only "system" keeps the window manager's caption.
bool integrated_caption_chosen(const Json& stored);

}  // namespace pelgo
