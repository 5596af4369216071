import { applyColor, widgetPalette } from '../shared/shared.js';
import './widget.css';

// The pill wears the default colour until the page has read the saved one.
applyColor(document.documentElement, widgetPalette[0].id);
