#pragma once

namespace Instora::App {

// Makes Inter, the design system's text face, the application's default font, so plain
// texts of the wizard that name no family are set in it. Registers the Inter faces from
// the design system's resources; the size stays the platform's. Call after the GUI
// application exists. Without the faces the platform's font stays.
void useDesignSystemDefaultFont();

} // namespace Instora::App
