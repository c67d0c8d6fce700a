// Documents, views and document templates.
#include "ui/DocView.h"

#include <QMdiArea>
#include <QMdiSubWindow>

#include <algorithm>

#include "ui/MdiFrame.h"

namespace ui {

// The view enters itself in its document's list, which the document uses to reach its views, and
// its destructor takes it out again. If the document goes first, DocTemplate::Forget clears
// document_, and the destructor then has nothing to do.
View::View(Document* document, QWidget* parent) : QWidget(parent), document_(document) {
  if (document_) document_->views_.push_back(this);
}

View::~View() {
  if (!document_) return;
  auto& views = document_->views_;
  views.erase(std::remove(views.begin(), views.end(), this), views.end());
}

void Document::SetTitle(const std::string& title) {
  title_ = title;
  if (!template_) return;
  if (QMdiSubWindow* window = template_->WindowOf(this)) window->setWindowTitle(QString::fromStdString(title));
}

// A null sender leaves no view out.
void Document::UpdateAllViews(View* sender, uint32_t hint) {
  std::vector<View*> views = views_;  // a view may go while being told
  for (View* view : views)
    if (view != sender) view->OnUpdate(sender, hint);
}

DocTemplate::DocTemplate(MdiFrame* frame, TemplateKind kind) : frame_(frame), kind_(std::move(kind)) {
  if (frame_) frame_->templates_.push_back(this);
}

DocTemplate::~DocTemplate() {
  CloseAll();
  // frame_ is null when the frame was destroyed first, since its destructor clears the pointer in
  // its templates.
  if (frame_) {
    auto& list = frame_->templates_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
}

// Fields are counted from 0 and separated by line breaks. In "\nDoc\nText", Field(0) is empty and
// Field(1) skips one break and gives "Doc"; a number past the last field gives an empty text.
std::string DocTemplate::Field(int n) const {
  const std::string& s = kind_.template_string;
  size_t start = 0;
  for (int i = 0; i < n; ++i) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) return {};
    start = nl + 1;
  }
  size_t end = s.find('\n', start);
  return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

Document* DocTemplate::OpenDocumentFile(const char* scope, bool make_visible) {
  if (!frame_ || !kind_.make_document) return nullptr;
  std::unique_ptr<Document> document = kind_.make_document();
  if (!document) return nullptr;
  document->template_ = this;
  Document* raw = document.get();
  QWidget* content = kind_.make_view ? kind_.make_view(raw, nullptr) : nullptr;
  if (!content) return nullptr;
  QMdiSubWindow* window = frame_->AddChild(content, raw, this);
  // The entry is made before the document is loaded, so WindowOf already finds the window when
  // SetTitle is called from the open handler. From here the template owns the document, and the
  // returned raw pointer is good only until the window is destroyed.
  open_.push_back({std::move(document), window});
  if (raw->GetTitle().empty()) raw->SetTitle(Field(1));
  // A null scope asks for a new document; any other value is handed to the open handler.
  bool ok = scope ? raw->OnOpenDocument(scope) : raw->OnNewDocument();
  if (!ok) {
    // The window is dropped without the close handler: the open handler
    // released what it made.
    delete window;  // Forget runs from the window's destruction
    return nullptr;
  }
  window->setWindowTitle(QString::fromStdString(raw->GetTitle()));
  for (View* view : std::vector<View*>(raw->Views())) view->OnInitialUpdate();
  if (make_visible) {
    window->show();
    frame_->MdiArea()->setActiveSubWindow(window);
  }
  frame_->UpdateCommands();
  return raw;
}

std::vector<Document*> DocTemplate::Documents() const {
  std::vector<Document*> out;
  for (const Open& o : open_) out.push_back(o.document.get());
  return out;
}

QMdiSubWindow* DocTemplate::WindowOf(Document* document) const {
  for (const Open& o : open_)
    if (o.document.get() == document) return o.window;
  return nullptr;
}

void DocTemplate::CloseDocument(Document* document) {
  QMdiSubWindow* window = WindowOf(document);
  if (!window) return;
  // This must come before the delete: destroying the window runs MdiFrame::RemoveChild and then
  // Forget, which frees the document. Deleting sends no close event, so the frame's event filter
  // does not call OnCloseDocument a second time.
  document->OnCloseDocument();
  delete window;
}

void DocTemplate::CloseAll() {
  while (!open_.empty()) CloseDocument(open_.back().document.get());
}

void DocTemplate::Forget(QMdiSubWindow* window) {
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->window != window) continue;
    // Ownership moves to a local so the document survives the erase; it is destroyed on return,
    // after its views have lost their pointers to it.
    std::unique_ptr<Document> document = std::move(it->document);
    open_.erase(it);
    // Views that outlive the document (being torn down) must not reach it.
    for (View* view : document->views_) view->document_ = nullptr;
    document->views_.clear();
    return;
  }
}

}  // namespace ui
