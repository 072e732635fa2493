// Viewer window.
#include "vornGUI.h"

VornGUI::VornGUI(unsigned int w, unsigned int h, const char* l)
    : Fl_Double_Window((int)w, (int)h, l), width(w), height(h), m_image(nullptr)
{
    Fl::visual(FL_RGB);
    // Built while this window is the current group, so the window owns it.
    m_bMain = new Fl_Box(0, 0, (int)w, (int)h);
    m_bMain->box(FL_FLAT_BOX);
}

VornGUI::~VornGUI()
{
    delete m_image;
}

void VornGUI::show_gui()
{
    show();
}

bool VornGUI::image_show(unsigned char* image, unsigned int w, unsigned int h, unsigned int channel)
{
    if (channel != 1 && channel != 3)
        return false;
    // The toolkit keeps a drawable copy made at the first draw, so new
    // pixels need a new image object.
    delete m_image;
    m_image = new Fl_RGB_Image(image, (int)w, (int)h, (int)channel, 0);
    m_bMain->image(m_image);
    m_bMain->redraw();
    return true;
}
