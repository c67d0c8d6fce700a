// Documents, views and document templates. A document holds a window's data
// and is a command target; its views show it and are told of changes with a
// numeric hint (a node id, never a pointer into a store). A document
// template makes a document with its child window and its view from a scope
// text (documents are never files) and names the menu bar of its kind.
// Use on the GUI thread only.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/Command.h"

class QMdiSubWindow;

namespace ui {

class Document;
class DocTemplate;
class MdiFrame;

// A view: a widget that shows a document. Views keep ids, never pointers
// into the document's data.
class View : public QWidget, public CmdTarget {
  Q_OBJECT
 public:
  explicit View(Document* document, QWidget* parent = nullptr);
  ~View() override;
  Document* GetDocument() const { return document_; }
  // Called once after the view and its document are set up.
  virtual void OnInitialUpdate() { OnUpdate(nullptr, 0); }
  // Another view (or the document, sender none) changed something; `hint`
  // is what changed, 0 for everything.
  virtual void OnUpdate(View* sender, uint32_t hint) {}

 private:
  friend class DocTemplate;
  Document* document_;
};

class Document : public CmdTarget {
 public:
  Document() = default;
  virtual ~Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // A new document without a scope; false drops the window.
  virtual bool OnNewDocument() { return true; }
  // A document opened on a scope text; false drops the window.
  virtual bool OnOpenDocument(const std::string& scope) { return OnNewDocument(); }
  // The window closes: release what the document holds. The framework then
  // deletes the document.
  virtual void OnCloseDocument() {}
  virtual void SetTitle(const std::string& title);
  const std::string& GetTitle() const { return title_; }

  // Tells every view but the sender.
  void UpdateAllViews(View* sender, uint32_t hint = 0);
  const std::vector<View*>& Views() const { return views_; }
  DocTemplate* GetTemplate() const { return template_; }

 private:
  friend class View;
  friend class DocTemplate;
  std::vector<View*> views_;
  DocTemplate* template_ = nullptr;
  std::string title_;
};

// What a template makes. `make_document` returns a new document; `make_view`
// makes the child window's content (one view, or a splitter holding views)
// for the document.
struct TemplateKind {
  unsigned resource_id = 0;       // names the menu bar and icon of the kind
  std::string template_string;    // "\nConfigure\nGVC..." (second field: the document name)
  std::function<std::unique_ptr<Document>()> make_document;
  std::function<QWidget*(Document*, QWidget* parent)> make_view;
};

class DocTemplate {
 public:
  DocTemplate(MdiFrame* frame, TemplateKind kind);
  ~DocTemplate();
  // Opens a document with its window: no scope gives a new document
  // (OnNewDocument), a scope opens that scope (OnOpenDocument). Returns the
  // document, or nullptr when making it failed or its open handler said
  // false (the window is then dropped).
  Document* OpenDocumentFile(const char* scope, bool make_visible = true);
  unsigned ResourceId() const { return kind_.resource_id; }
  // The n-th field of the template string (0-based), empty when missing.
  std::string Field(int n) const;
  // Documents of this template that are open.
  std::vector<Document*> Documents() const;
  // Closes one document's window (its OnCloseDocument runs first).
  void CloseDocument(Document* document);
  void CloseAll();
  QMdiSubWindow* WindowOf(Document* document) const;

 private:
  friend class MdiFrame;
  struct Open {
    std::unique_ptr<Document> document;
    QMdiSubWindow* window;
  };
  MdiFrame* frame_;
  TemplateKind kind_;
  std::vector<Open> open_;
  void Forget(QMdiSubWindow* window);
};

}  // namespace ui
