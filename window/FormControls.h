// The one list of what TMainForm's code works with in the stored design: the controls
// (design name, which is also the member's name; the member's class; the design's kind)
// in creation order, and the click handlers a design may name. It declares TMainForm's
// control members and binds them to the built controls (MainWnd), and it is what the
// design reader checks a design against (Design.cpp). Add a control or a handler here
// and everything else follows.
//
// Each list is an X-macro: pass the name of a macro taking one row.
#pragma once

#define TMAINFORM_CONTROLS(CONTROL)                              \
  CONTROL(background, controls::TImage, Image)                   \
  CONTROL(file_progress, controls::TALProgressBar, ProgressBar)  \
  CONTROL(CloseBtn, TLookButton, ImgBtn)                         \
  CONTROL(total_progress, controls::TALProgressBar, ProgressBar) \
  CONTROL(MinBtn, TLookButton, ImgBtn)                           \
  CONTROL(ForumBtn, TLookButton, ImgBtn)                         \
  CONTROL(FbBtn, TLookButton, ImgBtn)                            \
  CONTROL(downloadStatus, TLabel, Label)                         \
  CONTROL(StartBtn, TLookButton, ImgBtn)                         \
  CONTROL(FullCheckBtn, TLookButton, ImgBtn)                     \
  CONTROL(lblStatus, TLabel, Label)                              \
  CONTROL(engBtn, TLookButton, ImgBtn)                           \
  CONTROL(secondlangBtn, TLookButton, ImgBtn)                    \
  CONTROL(speedStatus, TLabel, Label)                            \
  CONTROL(fileProgress, TLabel, Label)                           \
  CONTROL(totalProgress, TLabel, Label)                          \
  CONTROL(WebsiteBtn, TLookButton, ImgBtn)                       \
  CONTROL(AccountBtn, TLookButton, ImgBtn)                       \
  CONTROL(DiscordBtn, TLookButton, ImgBtn)                       \
  CONTROL(Panel1, TPanel, Panel)

#define TMAINFORM_CLICK_HANDLERS(HANDLER) \
  HANDLER(CloseBtnClick)                  \
  HANDLER(MinBtnClick)                    \
  HANDLER(ForumBtnClick)                  \
  HANDLER(FbBtnClick)                     \
  HANDLER(StartBtnClick)                  \
  HANDLER(FullCheckBtnClick)              \
  HANDLER(engBtnClick)                    \
  HANDLER(secondlangBtnClick)             \
  HANDLER(WebsiteBtnClick)                \
  HANDLER(AccountBtnClick)                \
  HANDLER(DiscordBtnClick)

namespace window {

// The form's creation handler, which the design names as the form's onCreate.
inline constexpr char kCreateHandlerName[] = "FormCreate";

}  // namespace window
