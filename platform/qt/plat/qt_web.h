#pragma once
// HTML views for the Qt backend, over Qt WebEngine: a view loads its page
// file, reports each completed document as the window's kDocumentComplete,
// runs the window's page calls as guarded scripts (a function the page does
// not define is skipped there) and gives the page the window's host object
// as a channel object (QWebChannel): each method of it answers with a
// promise, rejected with the error code (an unknown name, a wrong count).
// The view has no context menu and no Ctrl + wheel zoom.
namespace plat::qt {

// Installs the engine into the backend. Call it before EnsureApplication:
// it sets what Qt WebEngine needs of the application object; the browser
// runs without the GPU, and without its sandbox unless the environment
// says otherwise (the views show the installation's own local pages only).
void EnableHtmlViews();

}  // namespace plat::qt
