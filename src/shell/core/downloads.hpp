#pragma once

// Downloads: the web view would otherwise save whatever a page or any of its frames asks for,
// into the download folder and over files of the same name, without asking.

typedef struct _WebKitDownload WebKitDownload;

namespace quorvin::shell {

// Asks the user where to save `download` in the desktop's save dialog (the suggested name made
// safe, in the download folder), then writes only there; replacing an existing file is the
// user's confirmed choice in that dialog. Cancelling the dialog cancels the download. Why a
// download that was not cancelled failed goes to the journal ("download"). Main thread.
void ask_where_to_save(WebKitDownload* download);

}  // namespace quorvin::shell
