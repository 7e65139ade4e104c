# shellcheck shell=bash
# A Harmony 25 installation for a sandbox: the shortcut file Harmony ships, which the Graph
# Walker patches on install and the uninstall restores.

# Writes the installation under <Program Files folder> and prints its shortcut file's path.
# With --crlf the file has Windows line ends, as Harmony's Windows installer writes it.
# harmony_installation <Program Files folder> [--crlf]
harmony_installation() {
  local resources="$1/Toon Boom Animation/Toon Boom Harmony 25 Premium/resources"
  mkdir -p "$resources" || return 1
  {
    if [ "${2:-}" = --crlf ]; then sed 's/$/\r/'; else cat; fi
  } >"$resources/shortcuts.xml" <<'XML' || return 1
<?xml version="1.0" encoding="UTF-8"?>
<shortcuts>
  <category id="General" text="General">
    <shortcut checkable="false" id="SELECT_DEFAULT_PARENT_KEY" responder="Node View" slot="onActionSelectParent()" text="Select Parent" value="B"/>
    <shortcut checkable="false" id="SELECT_DEFAULT_CHILD_KEY" responder="Node View" slot="onActionSelectChild()" text="Select Child" value="Shift+B"/>
    <shortcut checkable="false" id="UNDO" responder="scene" slot="onActionUndo()" text="Undo" value="Ctrl+Z"/>
    <shortcut checkable="false" id="REDO" responder="scene" slot="onActionRedo()" text="Redo" value="Ctrl+Shift+Z"/>
    <shortcut checkable="false" id="SAVE" responder="scene" slot="onActionSave()" text="Save" value="Ctrl+S"/>
  </category>
  <category id="Drawing" text="Drawing">
    <shortcut checkable="false" id="DRAW_BRUSH" responder="Drawing" slot="onActionChooseBrushTool()" text="Brush" value="Alt+B"/>
    <shortcut checkable="false" id="DRAW_PENCIL" responder="Drawing" slot="onActionChoosePencilTool()" text="Pencil" value="Alt+/"/>
  </category>
  <category id="Timeline" text="Timeline">
    <shortcut checkable="false" id="NEXT_FRAME" responder="timelineView" slot="onActionNextFrame()" text="Go to Next Frame" value="."/>
    <shortcut checkable="false" id="PREVIOUS_FRAME" responder="timelineView" slot="onActionPreviousFrame()" text="Go to Previous Frame" value=","/>
  </category>
</shortcuts>
XML
  echo "$resources/shortcuts.xml"
}
